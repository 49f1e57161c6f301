// tvlink's version and the texts that carry it: what nativeInfo and `tvlink --version` report,
// the Server field of the proxy's own answers, and the product the proxy adds to the User-Agent
// of every request it forwards.
#pragma once

#define TVLINK_VERSION "6.1.1"

inline constexpr char kTvlinkVersion[] = TVLINK_VERSION;
inline constexpr char kProxyServerField[] = "tvlink/" TVLINK_VERSION;
inline constexpr char kForwardedUserAgentProduct[] = "TavinelLink/" TVLINK_VERSION;
