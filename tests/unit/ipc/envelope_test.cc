#include "ipc/envelope.h"

#include <gtest/gtest.h>

namespace corvida::ipc {
namespace {

TEST(Envelope, EncodesKeysInWireOrderAndLeavesOutEmptyIdAndCode) {
  Envelope ev{"task:download:progress", false, "", "", nlohmann::json{{"taskID", "t1"}}};
  EXPECT_EQ(ev.Encode(), R"({"event":"task:download:progress","reply":false,"payload":{"taskID":"t1"}})");
  Envelope reply{"get-app-version", true, "r-1", "OK", nullptr};
  EXPECT_EQ(reply.Encode(), R"({"event":"get-app-version","reply":true,"requestId":"r-1","code":"OK","payload":null})");
}

TEST(Envelope, DecodesKeysWithoutRegardToCaseAndIgnoresUnknownOnes) {
  auto env = Envelope::Decode(R"({"EVENT":"x","Reply":true,"requestID":"7","CODE":"OK","Payload":[1],"extra":3})");
  ASSERT_TRUE(env) << env.error().Text();
  EXPECT_EQ(env->Event, "x");
  EXPECT_TRUE(env->Reply);
  EXPECT_EQ(env->RequestID, "7");
  EXPECT_EQ(env->Code, "OK");
  EXPECT_EQ(env->Payload, nlohmann::json::array({1}));
}

TEST(Envelope, RejectsWrongTypesAndNonObjects) {
  for (const char* text : {R"({"event":1})", R"({"reply":"yes"})", "[1,2]", "{\"event\":", "\"text\""}) {
    EXPECT_FALSE(Envelope::Decode(text)) << text;
  }
}

TEST(Envelope, BuildersCheckNameAndSize) {
  EXPECT_TRUE(NewEventEnvelope("", "", nullptr, false).error().Is(ErrEmptyEvent()));
  std::string big(kMaxMessageSize, 'x');  // its JSON text has two more bytes (quotes)
  EXPECT_TRUE(NewEventEnvelope("e", "", big, false).error().Is(ErrMessageTooLarge()));

  Request req{"get-app-version", "id-1", nullptr};
  auto env = Response{"", nlohmann::json{{"version", "1.0"}}}.ToEnvelope(&req);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Code, "OK");
  EXPECT_TRUE(env->Reply);
  EXPECT_EQ(env->RequestID, "id-1");
  EXPECT_EQ(Response{}.ToEnvelope(nullptr).error().Text(), "native: request required for response translation");
}

}  // namespace
}  // namespace corvida::ipc
