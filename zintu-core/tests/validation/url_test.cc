#include "zintu/validation/url.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zintu/json/reader.h"
#include "zintu/json/value.h"
#include "zintu/json/writer.h"

namespace zintu::validation::url_test {
namespace {

// Inputs where a URL parser is easy to get wrong: scheme and slash quirks,
// credentials, ports, IPv4 forms, IPv6, percent-encoded and international
// domains, opaque hosts, file URLs, query and fragment edges.
const char* const kInputs[] = {
    "https://example.com",
    "HTTP://EXAMPLE.COM:80/",
    "https://example.com:443",
    "https://example.com:0443/",
    "https://example.com:65535",
    "https://example.com:65536",
    "https://example.com:/",
    "https://example.com:1a/",
    "http://:80",
    "http://@:80",
    "http://",
    "https://",
    "http:/example.com/a",
    "http:example.com",
    "https:\\\\example.com\\path",
    "http:\\/example.com",
    "http://exa\tmple.com/\n",
    " \x01https://example.com/\x1f ",
    "https://exa mple.com/",
    "https://ex%41mple.com/",
    "https://ex%2Fmple.com/",
    "https://exa%00mple.com/",
    "https://a%b.com/",
    "https://a<b.com/",
    "https://a*b.com/",
    "https://a_b.com/",
    "https://-foo-.com/",
    "https://a..b/",
    "https://./",
    "https://../",
    "https://example.com./",
    "http://0x7f.1/",
    "http://0177.0.0.1/",
    "http://4294967295/",
    "http://4294967296/",
    "http://1.2.3.4.5/",
    "http://1.2.3.4./",
    "http://1.2.3.09/",
    "http://foo.09/",
    "http://foo.0x/",
    "http://0x/",
    "http://0x100.0/",
    "http://256.256.256.256/",
    "http://1.256/",
    "http://1.16777216/",
    "http://%30x7f.1/",
    "http://%31%32%37.0.0.1/",
    "http://[::1]/",
    "http://[::1]:8080/x",
    "http://[::ffff:192.168.0.1]/",
    "http://[1:0:0:2::3:0]/",
    "http://[0:0:0:0:0:0:0:0]/",
    "http://[1:0:0:0:1:0:0:0]/",
    "http://[2001:DB8::FF00:42:8329]/",
    "http://[1::2::3]/",
    "http://[::1.2.3.256]/",
    "http://[::1.2.3.04]/",
    "http://[::1.2.3]/",
    "http://[:1]/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[1:2:3:4:5:6:7]/",
    "http://[1:2:3:4:5:6:7::]/",
    "http://[::1",
    "http://[::1]x/",
    "http://[12345::]/",
    "http://[v1.x]/",
    "https://user:pass@host/",
    "https://us@er@host/",
    "https://a:b:c@host/",
    "https://%75ser@host/",
    "https://us er:p w@host/",
    "https://@host/",
    "https://:@host/",
    "https://user:@host/",
    "https://:pass@host/",
    "https://@/",
    "https://user@/",
    "https://user@",
    "https://u\xc3\xa9@host/",
    "https://m\xc3\xbcnchen.de/",
    "https://xn--mnchen-3ya.de/",
    "https://XN--MNCHEN-3YA.DE/",
    "https://xn--a.com/",
    "https://xn--/",
    "https://xn--ls8h.la/",
    "https://fa\xc3\x9f.de/",
    "https://\xef\xbc\xa5\xef\xbc\xb8\xef\xbc\xa1\xef\xbc\xad\xef\xbc\xb0\xef\xbc\xac\xef\xbc\xa5.com/",
    "https://example\xe3\x80\x82org/",
    "https://\xe2\x80\x8d.com/",
    "https://a\xe2\x80\x8c" "b.com/",
    "https://\xd7\x90" "a.com/",
    "https://\xe2\x91\xa0.\xe2\x91\xa1.\xe2\x91\xa2.\xe2\x91\xa3/",
    "https://\xef\xbf\xbd.com/",
    "https://%ef%bc%a5xample.com/",
    "https://%ff.com/",
    "https://\xc2\xad.com/",
    "https://example.com/?",
    "https://example.com/#",
    "https://example.com/?#",
    "https://example.com#?",
    "https://example.com?a#b?c",
    "https://example.com/a?b=c#d",
    "https://example.com/%zz",
    "https://example.com/\xc3\xa9?\xc3\xa9#\xc3\xa9",
    "https://example.com/a/../../b/./c",
    "https://example.com/%2e%2E/x",
    "mailto:someone@example.com",
    "mailto:x?subject=hi",
    "javascript:alert(1)",
    "data:text/plain,hi#frag",
    "urn:isbn:0451450523",
    "foo://bar baz/",
    "foo://[x]/",
    "foo://[::1]/",
    "foo://ho%st/",
    "foo://ho\xc3\xa9st/",
    "foo://host:99999/",
    "foo://user:pw@host:1/p",
    "foo:/path",
    "foo://",
    "foo:",
    "foo:?q",
    "foo://?q#f",
    "h-t.t+p://x/",
    "1http://x/",
    "+http://x/",
    "a:",
    "file:///C:/x",
    "file://C:/x",
    "file://localhost/etc",
    "file://LOCALHOST/etc",
    "file://host/share",
    "file:c:\\x",
    "file:",
    "file://[::1]/",
    "file://ho st/",
    "ftp://user@ftp.example.com/",
    "ws://x:80/",
    "wss://x:443/",
    "example.com",
    "/relative/path",
    "//example.com/",
    "",
    "   ",
    "git@example.com:repo.git",
    "ssh://git@example.com/repo.git",
    "https://a/^{}`\"<> |%x/\xc3\xa9?q=\"<>`{}' #f\"<>`{}\xc3\xa9",
    "foo:op aque\"\xc3\xa9?x#y",
    "http://a/b/../c/./d/%2e%2E/e/.",
    "HTTPS://LOCALHOST:443/v1///",
    "http://[::1]:8080/x/",
    "http://127.0.0.2:9/",
    "foo:/.//x",
    "foo://h",
    "https://u:p@h/",
    "https://:p@h/",
    "https://u@h/",
    "https://h/a\\b",
    "non-special://h/a\\b?'#",
};

// What both parsers report of one input, as one comparable line; with the
// serialisation when `href` is set.
std::string describe(const std::optional<ParsedUrl>& url, bool href = false) {
  if (!url) return "failure";
  std::ostringstream out;
  out << "scheme=" << url->scheme << " user=" << url->username << " password=" << url->password
      << " host=" << (url->host ? "\"" + *url->host + "\"" : "null")
      << " port=" << (url->port ? std::to_string(*url->port) : "") << " query=" << url->has_query
      << " fragment=" << url->has_fragment;
  if (href) out << " href=" << serialize_url(*url);
  return out.str();
}

// Node's URL class as the reference. A host is present exactly when the
// serialisation has "//" after the scheme; a query when the part before the
// fragment holds "?" (a "?" anywhere else is percent-encoded).
constexpr const char* kOracle = R"JS(
const inputs = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const out = inputs.map((s) => {
  let u;
  try { u = new URL(s); } catch (e) { return 'failure'; }
  const scheme = u.protocol.slice(0, -1);
  const href = u.href;
  const hasHost = href.startsWith(u.protocol + '//');
  const hash = href.indexOf('#');
  const beforeHash = hash < 0 ? href : href.slice(0, hash);
  return 'scheme=' + scheme + ' user=' + u.username + ' password=' + u.password +
      ' host=' + (hasHost ? '"' + u.hostname + '"' : 'null') + ' port=' + u.port +
      ' query=' + (beforeHash.includes('?') ? 1 : 0) + ' fragment=' + (hash >= 0 ? 1 : 0) +
      ' href=' + href;
});
process.stdout.write(JSON.stringify(out));
)JS";

std::string node_path() {
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

TEST(UrlParser, AgreesWithNodeUrl) {
  const std::string node = node_path();
  if (node.empty()) GTEST_SKIP() << "node is not installed";

  char dir_template[] = "/tmp/zintu-url-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  json::Array inputs;
  for (const char* input : kInputs) inputs.emplace_back(std::string(input));
  {
    std::ofstream(dir + "/oracle.js") << kOracle;
    std::ofstream(dir + "/inputs.json") << json::to_text(json::Value(std::move(inputs)));
  }
  const std::string command =
      node + " " + dir + "/oracle.js < " + dir + "/inputs.json > " + dir + "/out.json";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(dir + "/out.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::system(("rm -rf " + dir).c_str());

  auto parsed = json::parse_value(text);
  ASSERT_TRUE(parsed) << text;
  const json::Array* answers = parsed->if_array();
  ASSERT_NE(answers, nullptr);
  ASSERT_EQ(answers->size(), std::size(kInputs));
  for (std::size_t i = 0; i < answers->size(); ++i) {
    EXPECT_EQ(describe(parse_url(kInputs[i]), true), (*answers)[i].as_string()) << "input: " << kInputs[i];
  }
}

// The same facts without Node, for the cases the URL rule turns on.
TEST(UrlParser, PartsTheRuleReads) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"HTTPS://User:Pw@EXAMPLE.com:8443/a?b#c",
       "scheme=https user=User password=Pw host=\"example.com\" port=8443 query=1 fragment=1"},
      {"https://example.com/?#", "scheme=https user= password= host=\"example.com\" port= query=1 fragment=1"},
      {"https://@example.com:443", "scheme=https user= password= host=\"example.com\" port= query=0 fragment=0"},
      {"mailto:a@b", "scheme=mailto user= password= host=null port= query=0 fragment=0"},
      {"http://0x7f.1/", "scheme=http user= password= host=\"127.0.0.1\" port= query=0 fragment=0"},
      {"http://[0:0:1:0:0:0:0:1]/", "scheme=http user= password= host=\"[0:0:1::1]\" port= query=0 fragment=0"},
      {"http://1.2.3.4.5/", "failure"},
      {"no-scheme", "failure"},
      {"https://\xff/", "failure"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(parse_url(c.in)), c.want) << c.in;
}

TEST(UrlParser, Serialisation) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"HTTPS://LOCALHOST:443/v1/", "https://localhost/v1/"},
      {"https://example.com", "https://example.com/"},
      {"http://a/b/../c/./d", "http://a/c/d"},
      {"https://h/a b\"{}`", "https://h/a%20b%22%7B%7D%60"},
      {"https://u:p@h:8443/x?a b'#c d", "https://u:p@h:8443/x?a%20b%27#c%20d"},
      {"mailto:a b@c", "mailto:a b@c"},
      {"foo:/.//x", "foo:/.//x"},
  };
  for (const Case& c : cases) EXPECT_EQ(serialize_url(parse_url(c.in).value()), c.want) << c.in;
}

}  // namespace
}  // namespace zintu::validation::url_test
