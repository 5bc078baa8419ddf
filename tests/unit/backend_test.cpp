#include "backend.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

TEST(BackendJsonTest, RequestForms) {
  Request bare{.method = HttpMethod::GET, .url = "https://dev.azure.com/o/_apis/x"};
  EXPECT_EQ(dump_json(request_to_json(bare)), R"({"method":"GET","url":"https://dev.azure.com/o/_apis/x"})");

  Request full{HttpMethod::DELETE, "u", "aGk=", "image/png", true, true};
  Json written = request_to_json(full);
  EXPECT_EQ(dump_json(written),
            R"({"method":"DELETE","url":"u","body":"aGk=","contentType":"image/png","text":true,"base64":true})");
  EXPECT_EQ(request_from_json(written), full);
  EXPECT_EQ(request_from_json(*parse_json(R"({"url":"u","method":"GET"})")), (Request{.method = HttpMethod::GET, .url = "u"}));
  EXPECT_FALSE(request_from_json(*parse_json(R"({"method":"GET"})")));
  EXPECT_FALSE(request_from_json(*parse_json(R"({"method":"HEAD","url":"u"})")));
}

TEST(BackendJsonTest, ResponseForms) {
  Response r{404, std::nullopt, "{}"};
  EXPECT_EQ(dump_json(response_to_json(r)), R"({"status":404,"contentType":null,"body":"{}"})");
  EXPECT_EQ(response_from_json(*parse_json(R"({"status":404,"body":"{}"})")), r);
  EXPECT_EQ(response_from_json(*parse_json(R"({"body":"{}","contentType":null,"status":404})")), r);
  EXPECT_FALSE(response_from_json(*parse_json(R"({"status":70000,"body":""})")));
  EXPECT_FALSE(response_from_json(*parse_json(R"({"status":-1,"body":""})")));
  EXPECT_FALSE(response_from_json(*parse_json(R"({"status":200})")));
}

TEST(BackendJsonTest, AuthStatusForms) {
  AuthStatus failed{false, {}, {}, {}, "Not signed in."};
  EXPECT_EQ(dump_json(auth_status_to_json(failed)),
            R"({"signedIn":false,"account":null,"tenant":null,"expiresAt":null,"error":"Not signed in."})");
  AuthStatus ok{true, "a@b.c", "t", "2026-01-01T00:00:00Z", {}};
  EXPECT_EQ(auth_status_from_json(auth_status_to_json(ok)), ok);
  EXPECT_EQ(auth_status_from_json(*parse_json(R"({"signedIn":true})")), (AuthStatus{.signed_in = true}));
  EXPECT_FALSE(auth_status_from_json(*parse_json(R"({"account":"x"})")));
}

TEST(JsonTest, DumpIsTotalOnInvalidUtf8) {
  Json value = std::string("a\xff" "b");
  EXPECT_EQ(dump_json(value), "\"a\xEF\xBF\xBD" "b\"");
}

}  // namespace
}  // namespace zelk
