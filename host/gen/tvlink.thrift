// The control services of tvlink as the browser extension sees them: ApiService on
// native-messaging channel 0 and EventService on channel 1, both in the Thrift JSON protocol.
namespace cpp api
namespace py tvlink

enum ErrorCode {
    general = 0,
    wrongArguments = 1,
    privateKeyNotFound = 2,
    wrongPin = 3,
    blockedPin = 4,
    keyMismatch = 5,
}

// Carried by the local proxy's redirects to the extension's pages.
enum ProxyErrorCode {
    general = 0,
    needConnect = 1,
    noTrustedCertChain = 2,
    connectionClosed = 3,
}

enum CertTag {
    user = 0,
    trusted = 1,
}

enum LogLevel {
    fatal = 0,
    error = 1,
    warning = 2,
    info = 3,
    debug = 4,
    trace = 5,
}

enum EventType {
    exit = 0,
    tokenConnected = 1,
    tokenDisconnected = 2,
    logEntry = 3,
}

exception Exception {
    1: ErrorCode code,
    2: string additionalInfo,
}

struct ProxyInfo {
    1: required i32 port,
    2: required string auth,
}

struct NativeInfo {
    1: required string platform,
    2: required string version,
}

struct Cert {
    1: required string guid,
    2: required binary body,
    3: required list<CertTag> tags,
    4: optional string tokenGuid,
}

struct Token {
    1: required string guid,
}

struct LogEntry {
    1: required i64 timestamp,
    2: required LogLevel level,
    3: required string message,
}

service ApiService {
    void startEventLoop() throws (1: Exception e),
    ProxyInfo proxyInfo() throws (1: Exception e),
    NativeInfo nativeInfo(),
    list<Cert> queryCerts(1: string filter) throws (1: Exception e),
    list<Token> queryTokens() throws (1: Exception e),
    void login(1: string tokenGuid, 2: string pin) throws (1: Exception e),
    void connect(1: string host, 2: i32 port, 3: string certGuid) throws (1: Exception e),
}

service EventService {
    EventType waitForEvent() throws (1: Exception e),
    string tokenConnected() throws (1: Exception e),
    string tokenDisconnected() throws (1: Exception e),
    LogEntry logEntry() throws (1: Exception e),
}
