#include "platform/URL.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace {

using kx::URL;
using kx::URLCharacterSet;
using V = std::vector<std::string>;

struct ParseCase {
  const char* text;
  const char* scheme;
  const char* host;
  std::optional<int> port;
  const char* path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  V components;
};

TEST(URLTest, ParseTable) {
  const ParseCase cases[] = {
      {"https://note.example.com/qrt/api/personal/sync?x=1#top", "https", "note.example.com",
       std::nullopt, "/qrt/api/personal/sync", "x=1", "top",
       V{"/", "qrt", "api", "personal", "sync"}},
      {"HTTP://Host.Example:8080/a/b/", "http", "Host.Example", 8080, "/a/b", std::nullopt,
       std::nullopt, V{"/", "a", "b"}},
      {"http://h", "http", "h", std::nullopt, "", std::nullopt, std::nullopt, V{}},
      {"http://h/", "http", "h", std::nullopt, "/", std::nullopt, std::nullopt, V{"/"}},
      {"http://h:/p", "http", "h", std::nullopt, "/p", std::nullopt, std::nullopt, V{"/", "p"}},
      {"http://h/a%20b/%E4%B8%AD?q=%20#", "http", "h", std::nullopt, "/a b/中", "q=%20", "",
       V{"/", "a b", "中"}},
      {"http://h/a%2Fb/c", "http", "h", std::nullopt, "/a/b/c", std::nullopt, std::nullopt,
       V{"/", "a/b", "c"}},
      {"http://h/p?", "http", "h", std::nullopt, "/p", "", std::nullopt, V{"/", "p"}},
      {"http://[::1]:8443/x", "http", "::1", 8443, "/x", std::nullopt, std::nullopt, V{"/", "x"}},
      {"file:///tmp/a%20b/", "file", "", std::nullopt, "/tmp/a b", std::nullopt, std::nullopt,
       V{"/", "tmp", "a b"}},
      {"file://localhost/etc", "file", "localhost", std::nullopt, "/etc", std::nullopt,
       std::nullopt, V{"/", "etc"}},
      {"mailto:someone@example.com", "mailto", "", std::nullopt, "someone@example.com",
       std::nullopt, std::nullopt, V{"someone@example.com"}},
      {"http://h/a#b#c", "http", "h", std::nullopt, "/a", std::nullopt, "b#c", V{"/", "a"}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<URL> url = URL::parse(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
    EXPECT_EQ(url->pathComponents(), c.components);
  }
}

TEST(URLTest, LenientCharactersInQueryAreKept) {
  std::optional<URL> url = URL::parse("https://h/api?data={a|1}^`&b=[2]");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->query(), "data={a|1}^`&b=[2]");
  EXPECT_EQ(url->absoluteString(), "https://h/api?data={a|1}^`&b=[2]");
}

TEST(URLTest, AbsoluteStringKeepsTheTextWithTheSchemeLowerCased) {
  std::optional<URL> url = URL::parse("HTTPS://User:Pa%3Ass@Host:99/A%20B?Q#F");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->absoluteString(), "https://User:Pa%3Ass@Host:99/A%20B?Q#F");
  EXPECT_EQ(url->user(), "User");
  EXPECT_EQ(url->password(), "Pa:ss");
  EXPECT_EQ(url->port(), 99);
  EXPECT_EQ(url->percentEncodedPath(), "/A%20B");

  std::optional<URL> noPassword = URL::parse("ftp://anon@h/");
  ASSERT_TRUE(noPassword);
  EXPECT_EQ(noPassword->user(), "anon");
  EXPECT_EQ(noPassword->password(), std::nullopt);
  EXPECT_EQ(URL::parse("http://h/")->user(), std::nullopt);
}

TEST(URLTest, RefusesWhatNoURLHolds) {
  const char* bad[] = {
      "",
      "no-scheme/path",
      "/absolute/path",
      "1http://h/",
      "http://h/a b",
      "http://h/\x01",
      "http://h/caf\xC3\xA9",
      "http://h/<x>",
      "http://h/?a=\"b\"",
      "http://h/a\\b",
      "http://h/%zz",
      "http://h/%4",
      "http://h/%",
      "http://h:port/",
      "http://h:65536/",
      "http://h:123456/",
      "http://[::1/",
      "http://[::1]x/",
      "http://h]/",
      "http://h%ff/",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(URL::parse(text));
  }
  EXPECT_TRUE(URL::parse("http://h:65535/"));
}

TEST(URLTest, PathThatDoesNotDecodeToUTF8IsEmpty) {
  std::optional<URL> url = URL::parse("http://h/a%FF/b");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(), "");
  EXPECT_EQ(url->percentEncodedPath(), "/a%FF/b");
  EXPECT_EQ(url->pathComponents(), (V{"/", "a%FF", "b"}));
}

TEST(URLTest, FileURLRoundTrip) {
  const struct {
    const char* path;
    bool isDirectory;
    const char* absolute;
    const char* back;
  } cases[] = {
      {"/tmp/scratch.tiff", false, "file:///tmp/scratch.tiff", "/tmp/scratch.tiff"},
      {"/tmp/a b/中#?%.txt", false, "file:///tmp/a%20b/%E4%B8%AD%23%3F%25.txt",
       "/tmp/a b/中#?%.txt"},
      {"/tmp/dir/", true, "file:///tmp/dir/", "/tmp/dir"},
      {"/tmp//dir/", false, "file:///tmp/dir", "/tmp/dir"},
      {"/", true, "file:///", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    URL url = URL::fileURLWithPath(c.path, c.isDirectory);
    EXPECT_TRUE(url.isFileURL());
    EXPECT_EQ(url.absoluteString(), c.absolute);
    EXPECT_EQ(url.path(), c.back);
    std::optional<URL> reparsed = URL::parse(url.absoluteString());
    ASSERT_TRUE(reparsed);
    EXPECT_EQ(reparsed->path(), c.back);
  }
}

TEST(URLTest, FileURLOfARelativePathStartsAtTheCurrentFolder) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  URL url = URL::fileURLWithPath("sub/x.txt");
  EXPECT_EQ(url.path(), std::string(cwd == std::string("/") ? "" : cwd) + "/sub/x.txt");
}

TEST(URLTest, AppendingPathComponent) {
  const struct {
    const char* base;
    const char* component;
    bool isDirectory;
    const char* expected;
  } cases[] = {
      {"http://h/a", "b", false, "http://h/a/b"},
      {"http://h/a/", "b", false, "http://h/a/b"},
      {"http://h", "b", false, "http://h/b"},
      {"http://h/a?q=1#f", "b c", false, "http://h/a/b%20c?q=1#f"},
      {"http://h/a", "x/y", true, "http://h/a/x/y/"},
      {"http://h/a", "/b", false, "http://h/a/b"},
      {"file:///tmp", "中.txt", false, "file:///tmp/%E4%B8%AD.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.component);
    std::optional<URL> base = URL::parse(c.base);
    ASSERT_TRUE(base);
    EXPECT_EQ(base->appendingPathComponent(c.component, c.isDirectory).absoluteString(),
              c.expected);
  }
  EXPECT_EQ(URL::fileURLWithPath("/tmp").appendingPathComponent("a b").path(), "/tmp/a b");
}

// The examples of RFC 3986, section 5.4.
TEST(URLTest, ResolvesRelativeReferences) {
  std::optional<URL> base = URL::parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  const struct {
    const char* reference;
    const char* expected;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    std::optional<URL> url = URL::parse(c.reference, *base);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), c.expected);
  }
  EXPECT_FALSE(URL::parse("a b", *base));
  std::optional<URL> noPath = URL::parse("http://h");
  ASSERT_TRUE(noPath);
  EXPECT_EQ(URL::parse("x", *noPath)->absoluteString(), "http://h/x");

  // A base without an authority never gains one from a path that comes out
  // starting with "//".
  std::optional<URL> opaque = URL::parse("a:/b/c");
  ASSERT_TRUE(opaque);
  for (const char* reference : {"..//x", "/.//x", "./..//x"}) {
    std::optional<URL> url = URL::parse(reference, *opaque);
    ASSERT_TRUE(url) << reference;
    EXPECT_EQ(url->absoluteString(), "a:/.//x") << reference;
    EXPECT_EQ(url->host(), "") << reference;
    EXPECT_EQ(url->percentEncodedPath(), "/.//x") << reference;
  }
}

TEST(URLTest, PercentEncodeWithThePlatformSets) {
  const std::string text = "a b/c?d#e&f=g+h%i:j@k[l]中~";
  EXPECT_EQ(kx::percentEncode(text, URLCharacterSet::pathAllowed()),
            "a%20b/c%3Fd%23e&f=g+h%25i:j@k%5Bl%5D%E4%B8%AD~");
  EXPECT_EQ(kx::percentEncode(text, URLCharacterSet::queryAllowed()),
            "a%20b/c?d%23e&f=g+h%25i:j@k%5Bl%5D%E4%B8%AD~");
  EXPECT_EQ(kx::percentEncode(text, URLCharacterSet::hostAllowed()),
            "a%20b%2Fc%3Fd%23e&f=g+h%25i:j%40k[l]%E4%B8%AD~");
  EXPECT_EQ(kx::percentEncode(text, URLCharacterSet::userAllowed()),
            "a%20b%2Fc%3Fd%23e&f=g+h%25i%3Aj%40k%5Bl%5D%E4%B8%AD~");
  // A form value: the query set without the separators.
  EXPECT_EQ(kx::percentEncode("a=1&b+c", URLCharacterSet::queryAllowed().removing("&=+")),
            "a%3D1%26b%2Bc");
  EXPECT_EQ(kx::percentEncode("", URLCharacterSet::pathAllowed()), "");
  EXPECT_FALSE(URLCharacterSet::pathAllowed().contains(0xE4));
}

TEST(URLTest, PercentDecode) {
  const struct {
    const char* text;
    std::optional<std::string> expected;
  } cases[] = {
      {"", ""},
      {"plain+text", "plain+text"},
      {"a%20b", "a b"},
      {"%e4%b8%ad%E6%96%87", "中文"},
      {"100%25", "100%"},
      {"%00", std::string("\0", 1)},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"%4g", std::nullopt},
      {"%%41", std::nullopt},
      {"%FF", std::nullopt},        // not UTF-8
      {"%C0%AF", std::nullopt},     // overlong
      {"%ED%A0%80", std::nullopt},  // surrogate
      {"%E4%B8", std::nullopt},     // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kx::percentDecode(c.text), c.expected);
  }
  // Whatever is encoded decodes back.
  const std::string original = "名字 with %, #, ?, / and \x7F";
  EXPECT_EQ(kx::percentDecode(kx::percentEncode(original, URLCharacterSet())), original);
}

}  // namespace
