// Proxies: the proxy URL, no_proxy and the answer to CONNECT on hand-made
// input, then plain and https:// requests through a real proxy (tinyproxy,
// with Basic authentication) to the scripted server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "fetch_fixture.h"
#include "net/http_client.h"
#include "net/http_proxy.h"

extern char** environ;

TEST(Proxy, UrlNoProxyAndConnectAnswers) {
  http_proxy_t p;
  char why[256];
  ASSERT_TRUE(httpParseProxyUrl("http://proxy.example:3128", &p, why, sizeof why));
  EXPECT_STREQ(p.host, "proxy.example");
  EXPECT_STREQ(p.port, "3128");
  EXPECT_STREQ(p.authorization, "");
  ASSERT_TRUE(httpParseProxyUrl("http://us%3Ar:p%40ss@10.0.0.1/", &p, why, sizeof why));
  EXPECT_STREQ(p.port, "1080");
  EXPECT_STREQ(p.authorization, "Basic dXM6cjpwQHNz");  // "us:r:p@ss"
  for (const char* bad : {"https://h:1", "socks5://h", "http://u:p%4@h", "http://h:0", "http://"}) {
    EXPECT_FALSE(httpParseProxyUrl(bad, &p, why, sizeof why)) << bad;
    EXPECT_EQ(std::string(why).find("p%4"), std::string::npos) << why;  // no part of the URL shown
  }

  const char* list = "localhost, .internal.example,10.1.2.3";
  EXPECT_TRUE(httpNoProxyMatches(list, "localhost"));
  EXPECT_TRUE(httpNoProxyMatches(list, "a.internal.example"));
  EXPECT_TRUE(httpNoProxyMatches(list, "INTERNAL.example"));
  EXPECT_TRUE(httpNoProxyMatches(list, "10.1.2.3"));
  EXPECT_FALSE(httpNoProxyMatches(list, "notinternal.example"));
  EXPECT_FALSE(httpNoProxyMatches(list, "10.1.2.33"));
  EXPECT_TRUE(httpNoProxyMatches("*", "anything"));
  EXPECT_FALSE(httpNoProxyMatches("", "anything"));

  size_t head = 0;
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  EXPECT_EQ(proxyParseConnectAnswer(ok.data(), ok.size() - 1, &head, why, sizeof why), proxy_answer_pending);
  EXPECT_EQ(proxyParseConnectAnswer(ok.data(), ok.size(), &head, why, sizeof why), proxy_answer_ok);
  EXPECT_EQ(head, ok.size());
  const std::string refused = "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n";
  EXPECT_EQ(proxyParseConnectAnswer(refused.data(), refused.size(), &head, why, sizeof why), proxy_answer_failed);
  EXPECT_STREQ(why, "proxy refused the tunnel: status 407");
  const std::string garbage = "SSH-2.0-OpenSSH\r\n\r\n";
  EXPECT_EQ(proxyParseConnectAnswer(garbage.data(), garbage.size(), &head, why, sizeof why), proxy_answer_failed);
  const std::string endless(20000, 'x');
  EXPECT_EQ(proxyParseConnectAnswer(endless.data(), endless.size(), &head, why, sizeof why), proxy_answer_failed);
}

namespace {

// tinyproxy on a free loopback port, asking for Basic authentication.
struct tinyproxy_t {
  temp_dir_t dir{"proxy"};
  uint16_t port = freePort();
  pid_t pid = -1;
  tinyproxy_t() {
    const std::string conf = dir.path + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Error\n"
                        << "BasicAuth user secret99\n";
    const char* argv[] = {"tinyproxy", "-d", "-c", conf.c_str(), nullptr};
    if (posix_spawnp(&pid, "tinyproxy", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
    for (int k = 0; k < 400 && pid > 0 && !loopbackAccepts(port); ++k)  // until it accepts
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~tinyproxy_t() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  std::string url(const char* credentials) const {
    return std::string("http://") + credentials + "127.0.0.1:" + std::to_string(port);
  }
};

}  // namespace

// Plain HTTP goes to the proxy in absolute form, https:// through a CONNECT
// tunnel (the certificate still checked for the service), both with the
// credentials of the proxy URL; wrong ones are refused; a host in no_proxy
// is reached directly (tinyproxy marks what it forwards with Via).
TEST(Proxy, ThroughTinyproxyWithBasicAuthAndNoProxy) {
  tinyproxy_t proxy;
  ASSERT_GT(proxy.pid, 0) << "tinyproxy (scripts/bootstrap installs it)";
  ScriptServer plain, secure;
  plain.replyDefault(keptAliveReply("plain"));
  temp_dir_t certs("proxy-certs");
  ASSERT_EQ(std::system(("bash " TEST_CERTS_SCRIPT " " + certs.path).c_str()), 0);
  ASSERT_TRUE(secure.useTls(certs.path + "/good.pem", certs.path + "/leaf.key"));
  secure.replyDefault(keptAliveReply("secure"));
  char why[512];
  ASSERT_TRUE(httpAddCaFile((certs.path + "/ca.pem").c_str(), why, sizeof why)) << why;

  setenv("no_proxy", "localhost", 1);
  ASSERT_TRUE(httpUseProxies(proxy.url("user:secret99@").c_str(), why, sizeof why)) << why;
  EXPECT_EQ(getToEnd(plain.url("/a")).body, "plain");
  EXPECT_EQ(getToEnd(secure.tlsUrl("/b")).body, "secure");
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_NE(plain.requests()[0].head.find("Via: "), std::string::npos) << plain.requests()[0].head;
  EXPECT_EQ(plain.requests()[0].head.find("Proxy-Authorization"), std::string::npos);
  ASSERT_EQ(secure.requests().size(), 1u);  // inside the tunnel: what we sent, as we sent it
  EXPECT_EQ(secure.requests()[0].head, "GET /b HTTP/1.1\r\nHost: " + secure.host() + "\r\n\r\n");

  const std::string direct = "http://localhost:" + std::to_string(plain.port()) + "/c";
  EXPECT_EQ(getToEnd(direct).body, "plain");
  ASSERT_EQ(plain.requests().size(), 2u);
  EXPECT_EQ(plain.requests()[1].head.find("Via: "), std::string::npos) << plain.requests()[1].head;

  httpCloseIdleConnections();
  ASSERT_TRUE(httpUseProxies(proxy.url("user:wrong@").c_str(), why, sizeof why)) << why;
  // tinyproxy answers wrong credentials with 401, not 407.
  EXPECT_EQ(getToEnd(plain.url("/d")).reason, "status 401");
  EXPECT_EQ(getToEnd(secure.tlsUrl("/e")).reason, "proxy refused the tunnel: status 401");
  EXPECT_EQ(plain.requestCount() + secure.requestCount(), 3u);  // neither reached the service
  httpCloseIdleConnections();
}
