// A time-stamp authority on 127.0.0.1 for the time-stamp tests: an RSA CA and TSA certificate
// made with the openssl command over fixed test keys, "openssl ts -reply" behind tsa_server.py, and
// tinyproxy as the user's forward proxy. Every process started here is stopped by its own id.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/test_rsa_keys.h"
#include "support/test_util.h"

extern char** environ;

namespace coretest {

// A child process that is stopped when the object goes.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    bool start(const std::vector<std::string>& argv, const std::string& output) {
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0;
    }

    void stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
};

inline bool waitForFile(const std::string& path, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (access(path.c_str(), R_OK) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The CA, the TSA's key and certificate, a second unrelated CA, and the TSA configuration.
inline bool makeTsaFiles(const std::string& dir) {
    for (const char* key : {"ca.key", "other-ca.key", "tsa.key"}) {
        if (!writeTestRsaKey(dir + "/" + key)) {
            ADD_FAILURE() << "no RSA key for " << key;
            return false;
        }
    }
    const std::string d = "'" + dir + "'";
    const std::string script =
        "set -e; cd " + d + "\n" +
        "openssl req -x509 -key ca.key -out ca.crt -days 30 "
        "-subj '/CN=Test TSA CA' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign\n"
        "openssl req -x509 -key other-ca.key -out other-ca.crt -days 30 "
        "-subj '/CN=Other CA' -addext basicConstraints=critical,CA:TRUE\n"
        "openssl req -new -key tsa.key -out tsa.csr -subj '/CN=Test TSA'\n"
        "printf 'extendedKeyUsage=critical,timeStamping\\nkeyUsage=critical,digitalSignature\\n' "
        "> tsa.ext\n"
        "openssl x509 -req -in tsa.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 "
        "-extfile tsa.ext -out tsa.crt\n"
        "echo 01 > serial\n"
        "cat > tsa.cnf <<'EOF'\n"
        "[ tsa ]\ndefault_tsa = tsa_config\n[ tsa_config ]\n"
        "dir = " +
        dir +
        "\nserial = $dir/serial\ncrypto_device = builtin\n"
        "signer_cert = $dir/tsa.crt\ncerts = $dir/ca.crt\nsigner_key = $dir/tsa.key\n"
        "signer_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
        "other_policies = 1.2.3.4.5, 1.2.3.4.6\ndigests = sha256, sha1, sha512\n"
        "accuracy = secs:1\nordering = yes\ntsa_name = yes\ness_cert_id_chain = no\n"
        "ess_cert_id_alg = sha256\nEOF\n";
    const std::string path = dir + "/make.sh";
    writeText(path, script);
    const RunResult made = runCommand("sh '" + path + "'");
    if (made.status != 0) {
        ADD_FAILURE() << made.output;
    }
    return made.status == 0;
}

// CRLs of the CA made by makeTsaFiles in dir, as PEM and as DER: empty.crl revokes nothing,
// revoked.crl the authority's certificate (empty.crl.der, revoked.crl.der).
inline bool makeTsaCrls(const std::string& dir) {
    writeText(dir + "/crl.tmpl", "crl_next_update = 30\ncrl_number = 1\n");
    const std::string made = "cd '" + dir + "' && certtool --generate-crl --load-ca-privkey " +
                             "ca.key --load-ca-certificate ca.crt --template crl.tmpl ";
    const RunResult crls = runCommand(
        made + "--outfile empty.crl && " + made +
        "--load-certificate tsa.crt --outfile revoked.crl && for crl in empty revoked; do "
        "openssl crl -in $crl.crl -outform DER -out $crl.crl.der || exit 1; done");
    if (crls.status != 0) {
        ADD_FAILURE() << crls.output;
    }
    return crls.status == 0;
}

// The authority's files made in dir and serverScript (tsa_server.py) started over them: the
// authority's base address "http://127.0.0.1:<port>", empty when it could not start.
inline std::string startLoopbackTsa(const std::string& dir, const std::string& serverScript,
                                    ChildProcess& server) {
    if (!makeTsaFiles(dir) ||
        !server.start({"/usr/bin/python3", serverScript, dir}, dir + "/server.log") ||
        !waitForFile(dir + "/port", std::chrono::seconds(20))) {
        return "";
    }
    return "http://127.0.0.1:" + readText(dir + "/port");
}

// A free TCP port on 127.0.0.1 at the moment of asking.
inline int freePort() {
    const std::string port =
        run("/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind((\"127.0.0.1\", 0)); "
            "print(s.getsockname()[1])'");
    return std::atoi(port.c_str());
}

}  // namespace coretest
