#include <gtest/gtest.h>

#include "core/errs.h"

namespace corvida {
namespace {

TEST(ErrorModel, JSErrorJsonOmitsEmptyDetailButAlwaysWritesNeedCookie) {
  auto j = nlohmann::json::parse(NewJSError("networkError", "boom").Error());
  EXPECT_EQ(j, nlohmann::json::parse(
                   R"({"message":"boom","httpCode":0,"serverCode":"","clientCode":"networkError","needCookie":false})"));
  JSError with_detail = NewJSError("serverError");
  with_detail.Detail = 403;
  EXPECT_EQ(nlohmann::json::parse(with_detail.Error())["detail"], 403);
}

TEST(ErrorModel, WrapChainsAndNullWrapKeepsCause) {
  Error eof = Error::New("EOF");
  JSError js = NewJSError("downloadError").Wrap(eof);
  js.Wrap(Error());
  EXPECT_TRUE(js.Unwrap().SameAs(eof));
  Error e = Error::Wrap("download", js);
  EXPECT_EQ(e.Unwrap().AsJS()->ClientCode, "downloadError");
  EXPECT_TRUE(e.Is(eof));
  EXPECT_EQ(js.String(), js.Error() + ": EOF");
  EXPECT_EQ(e.Text(), "download: " + js.Error());
}

TEST(ErrorModel, ErrorChainTakesMessageThenClientThenServerCode) {
  JSError timeout;
  timeout.ServerCode = "timeout";
  timeout.Wrap(Error::New("eof"));
  EXPECT_EQ(errs::ErrorChain(timeout), "timeout: eof");

  Error nested = Error::Wrap("extract", NewJSError("extractError").Wrap(NewJSError("networkError", "dial failed")));
  EXPECT_EQ(errs::ErrorChain(nested),
            "extract: " + NewJSError("extractError").Wrap(NewJSError("networkError", "dial failed")).Error() +
                ": extractError: dial failed");
  EXPECT_EQ(errs::ErrorChain(Error()), "");
}

TEST(ErrorModel, ParseServerRespErrorNormalisesCodes) {
  struct Case {
    std::string code, want;
    bool need_cookie;
  };
  const Case cases[] = {
      {"UnsupportedURL", "unsupported_url", true},
      {"ExtractFailed", "extract_failed", true},
      {"LiveStreamNotSupported", "live_stream_not_supported", false},
      {"InvalidPlaylistURL", "invalid_playlist_url", false},
      {"Retryable", "retryable", false},
      {"SomethingNew", "SomethingNew", false},
  };
  for (const auto& c : cases) {
    auto body = nlohmann::json{{"message", "m"}, {"code", c.code}, {"detail", {{"k", 1}}}}.dump();
    auto e = errs::ParseServerRespError(400, body);
    ASSERT_TRUE(e) << c.code;
    EXPECT_EQ(e->ServerCode, c.want);
    EXPECT_EQ(e->HttpCode, 400);
    EXPECT_EQ(e->NeedCookie, c.need_cookie) << c.code;
    EXPECT_EQ(e->Message, "m");
    EXPECT_EQ(e->Detail["k"], 1);
    EXPECT_EQ(e->ClientCode, "");
  }
  EXPECT_FALSE(errs::ParseServerRespError(500, "<html>bad gateway</html>"));
  EXPECT_FALSE(errs::ParseServerRespError(500, R"({"message": 5})"));
}

TEST(ErrorModel, ClassifiersWalkTheChain) {
  JSError unauthorized;
  unauthorized.HttpCode = 401;
  EXPECT_TRUE(errs::IsStatusUnauthorized(Error::Wrap("call", unauthorized)));
  EXPECT_FALSE(errs::IsStatusUnauthorized(Error::New("x")));

  JSError forbidden = NewJSError("serverError");
  forbidden.Detail = 403;
  EXPECT_TRUE(errs::IsForbidden(forbidden));
  forbidden.Detail = 404;
  EXPECT_FALSE(errs::IsForbidden(forbidden));

  Error e = Error::Wrap("stage", NewJSError("downloadError").Wrap(NewJSError("downloadCanceledError")));
  EXPECT_TRUE(errs::Is(e, "downloadError"));
  EXPECT_TRUE(errs::Is(e, "downloadCanceledError"));
  EXPECT_FALSE(errs::Is(e, "convertError"));
  EXPECT_FALSE(errs::Is(Error(), "convertError"));
}

TEST(ErrorModel, GetOriginalErrorFindsInnermostRecord) {
  Error plain = Error::New("disk");
  Error inner = NewJSError("diskFullError");
  Error e = Error::Wrap("save", NewJSError("downloadError").Wrap(Error::Wrap("write", inner)));
  EXPECT_EQ(errs::GetOriginalError(e).AsJS()->ClientCode, "diskFullError");
  // A record whose cause holds no record: that cause is the original.
  EXPECT_TRUE(errs::GetOriginalError(NewJSError("x").Wrap(plain)).SameAs(plain));
  EXPECT_TRUE(errs::GetOriginalError(plain).SameAs(plain));
}

TEST(ErrorModel, ProxyClassification) {
  Error refused = Error::New("connection refused");
  Error proxy_dial = Error::NetOp({"proxyconnect", "tcp", "127.0.0.1:7890", "", false}, refused);
  EXPECT_TRUE(errs::IsProxyError(Error::UrlOp({"Get", "https://a.example/x"}, proxy_dial)));
  EXPECT_TRUE(errs::IsProxyError(Error::UrlOp({"Get", "https://a.example/x"}, Error::New("socks proxy said no"))));
  EXPECT_FALSE(errs::IsProxyError(Error::UrlOp({"Get", "https://a.example/x"}, refused)));
  EXPECT_FALSE(errs::IsProxyError(Error()));

  Error timeout_local = Error::NetOp({"dial", "tcp", "192.168.1.2:1080", "", true}, Error::New("i/o timeout"));
  Error timeout_public = Error::NetOp({"dial", "tcp", "8.8.8.8:1080", "", true}, Error::New("i/o timeout"));
  EXPECT_TRUE(errs::IsProxyTimeout(Error::Wrap("get", timeout_local), "http"));
  EXPECT_FALSE(errs::IsProxyTimeout(timeout_local, "direct"));
  EXPECT_FALSE(errs::IsProxyTimeout(timeout_local, ""));
  EXPECT_FALSE(errs::IsProxyTimeout(timeout_public, "system"));

  // Which address could not be reached, for the user's message.
  Error lookup = Error::NetOp({"lookup", "tcp", "nosuch.invalid:443", "", false}, Error::New("Could not resolve host"));
  auto host = errs::ConnectFailure(Error::UrlOp({"Get", "https://nosuch.invalid/x"}, lookup));
  ASSERT_TRUE(host);
  EXPECT_EQ(host->ClientCode, "hostNotFoundError");
  EXPECT_EQ(host->Detail, "nosuch.invalid");
  auto dial = errs::ConnectFailure(Error::NetOp({"dial", "tcp", "127.0.0.1:9", "", false}, refused));
  ASSERT_TRUE(dial);
  EXPECT_EQ(dial->ClientCode, "connectionRefusedError");
  EXPECT_EQ(dial->Detail, "127.0.0.1:9");
  EXPECT_FALSE(errs::ConnectFailure(proxy_dial));
  EXPECT_FALSE(errs::ConnectFailure(timeout_local));
  EXPECT_FALSE(errs::ConnectFailure(refused));
}

TEST(ErrorModel, SentryEventListsChainInnermostFirst) {
  Error e = Error::Wrap("convert", NewJSError("convertError").Wrap(Error::New("exit 1")));
  auto ev = errs::NewSentryEventBuilder(e).SetMessage("ffmpeg failed").SetExtra("exec", "ffmpeg -y").Event();
  ASSERT_EQ(ev.Exceptions.size(), 3u);
  EXPECT_EQ(ev.Exceptions.front().Value, "exit 1");
  EXPECT_EQ(ev.Exceptions.back().Type, "WrapError");
  EXPECT_EQ(ev.Level, "error");
  EXPECT_EQ(ev.Extra["exec"], "ffmpeg -y");
}

}  // namespace
}  // namespace corvida
