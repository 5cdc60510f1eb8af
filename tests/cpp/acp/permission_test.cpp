// The client's answer to a permission request, as the JSON-RPC result the agent receives.
#include <gtest/gtest.h>

#include <string>

#include "acp/permission.hpp"
#include "json/json.hpp"

namespace acp {
namespace {

// Builds a one-key meta object {key: true}. It is used both for the outcome's meta and for the
// response's.
json::Object meta_of(std::string_view key) {
    json::Object meta;
    meta.insert_or_assign(std::string(key), json::Value(true));
    return meta;
}

TEST(RequestPermissionResponse, IntoResultWritesTheOutcomeWithSortedKeys) {
    struct Case {
        std::string name;
        RequestPermissionResponse response;
        std::string result;
    };
    // selected() takes only an option id, so the meta is set afterwards on the
    // SelectedPermissionOutcome alternative held in `value`.
    RequestPermissionOutcome selected_with_meta = RequestPermissionOutcome::selected(PermissionOptionId("o"));
    std::get<SelectedPermissionOutcome>(selected_with_meta.value).meta = meta_of("m");
    const Case cases[] = {
        {"cancelled carries the tag alone",
         {RequestPermissionOutcome::cancelled(), std::nullopt},
         R"({"outcome":{"outcome":"cancelled"}})"},
        {"selected: optionId before outcome",
         {RequestPermissionOutcome::selected(PermissionOptionId("allow-1")), std::nullopt},
         R"({"outcome":{"optionId":"allow-1","outcome":"selected"}})"},
        {"an empty option id is still written",
         {RequestPermissionOutcome::selected(PermissionOptionId("")), std::nullopt},
         R"({"outcome":{"optionId":"","outcome":"selected"}})"},
        {"_meta sorts first at both levels",
         {selected_with_meta, meta_of("r")},
         R"({"_meta":{"r":true},"outcome":{"_meta":{"m":true},"optionId":"o","outcome":"selected"}})"},
        {"_meta beside a cancelled outcome",
         {RequestPermissionOutcome::cancelled(), json::Object{}},
         R"({"_meta":{},"outcome":{"outcome":"cancelled"}})"},
    };
    for (const Case& c : cases) {
        // into_result is called on an rvalue and consumes the response, so each const case is
        // copied first.
        RequestPermissionResponse response = c.response;
        auto result = std::move(response).into_result();
        EXPECT_TRUE(result.has_value()) << c.name;
        if (!result.has_value()) continue;
        // json::to_string writes keys sorted. "_" sorts before lowercase letters, so _meta comes
        // first, and optionId precedes outcome.
        EXPECT_EQ(json::to_string(*result), c.result) << c.name;
    }
}

}  // namespace
}  // namespace acp
