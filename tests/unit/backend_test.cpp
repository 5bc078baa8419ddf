#include "backend.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

TEST(BackendJsonTest, RequestForms) {
  Request bare{.method = HttpMethod::GET, .url = "https://dev.azure.com/o/_apis/x"};
  EXPECT_EQ(dump_json(request_to_json(bare)), R"({"method":"GET","url":"https://dev.azure.com/o/_apis/x"})");

  Request full{HttpMethod::DELETE, "u", "aGk=", "image/png", true, true};
  EXPECT_EQ(dump_json(request_to_json(full)),
            R"({"method":"DELETE","url":"u","body":"aGk=","contentType":"image/png","text":true,"base64":true})");
}

TEST(BackendJsonTest, ResponseForms) {
  Response r{404, std::nullopt, "{}"};
  EXPECT_EQ(dump_json(response_to_json(r)), R"({"status":404,"contentType":null,"body":"{}"})");
}

TEST(BackendJsonTest, AuthStatusForms) {
  AuthStatus failed{false, {}, {}, {}, "Not signed in."};
  EXPECT_EQ(dump_json(auth_status_to_json(failed)),
            R"({"signedIn":false,"account":null,"tenant":null,"expiresAt":null,"error":"Not signed in."})");
}

TEST(JsonTest, DumpIsTotalOnInvalidUtf8) {
  Json value = std::string("a\xff" "b");
  EXPECT_EQ(dump_json(value), "\"a\xEF\xBF\xBD" "b\"");
}

}  // namespace
}  // namespace zelk
