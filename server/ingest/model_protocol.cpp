#include "model_protocol.hpp"

#include <array>
#include <cctz/civil_time.h>
#include <chrono>
#include <cstdio>
#include <set>

namespace quvira::server {
namespace {

using nlohmann::json;

// Ordered Monday first to match weekday_index; each name is given in both languages the prompt
// accepts.
const std::array<const char*, 7> weekday_names{
    "Monday (星期一)", "Tuesday (星期二)",  "Wednesday (星期三)", "Thursday (星期四)",
    "Friday (星期五)", "Saturday (星期六)", "Sunday (星期日)"};

int weekday_index(cctz::weekday day) {
    switch (day) {
    case cctz::weekday::monday:
        return 0;
    case cctz::weekday::tuesday:
        return 1;
    case cctz::weekday::wednesday:
        return 2;
    case cctz::weekday::thursday:
        return 3;
    case cctz::weekday::friday:
        return 4;
    case cctz::weekday::saturday:
        return 5;
    case cctz::weekday::sunday:
        return 6;
    }
    // Reached only for a value outside the seven enumerators.
    return 0;
}

json nullable_string(const char* description) {
    // A type list of string and null lets a property be null while it is still required.
    return {{"type", json::array({"string", "null"})}, {"description", description}};
}

// The sign is taken first and the absolute value is split into hours and minutes: -19800 seconds
// gives 330 minutes and "UTC-05:30". Any part below a whole minute is dropped.
std::string utc_offset(int seconds) {
    const char sign = seconds < 0 ? '-' : '+';
    const int minutes = (seconds < 0 ? -seconds : seconds) / 60;
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "UTC%c%02d:%02d", sign, minutes / 60, minutes % 60);
    return text.data();
}

// Null, empty and all-blank strings become nullopt; any other string is trimmed of spaces, tabs,
// CR and LF at both ends, so " gym " gives "gym". Callers must first check that the value is a
// string or null.
std::optional<std::string> optional_text(const json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    std::string text = value.get<std::string>();
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return std::nullopt;
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

Result<DraftTodo> read_todo(const json& item, const cctz::time_zone& zone) {
    using R = Result<DraftTodo>;
    static const std::set<std::string> keys{"content",    "time",      "timeText", "location",
                                            "importance", "necessity", "note"};
    static const std::set<std::string> importances{"high", "medium", "low"};
    static const std::set<std::string> necessities{"must", "should", "optional"};
    if (!item.is_object()) {
        return R::fail("a to-do is not an object");
    }
    // Both directions are checked: no key outside the seven, and each of the seven present, even
    // when its value is null.
    for (const auto& [key, value] : item.items()) {
        if (!keys.contains(key)) {
            return R::fail("unknown property " + key);
        }
    }
    for (const auto& key : keys) {
        if (!item.contains(key)) {
            return R::fail("missing property " + key);
        }
    }
    for (const char* key : {"content", "importance", "necessity"}) {
        if (!item[key].is_string()) {
            return R::fail(std::string(key) + " is not a string");
        }
    }
    for (const char* key : {"time", "timeText", "location", "note"}) {
        if (!item[key].is_string() && !item[key].is_null()) {
            return R::fail(std::string(key) + " is neither a string nor null");
        }
    }
    DraftTodo todo;
    // content must stay non-empty after trimming; an all-blank string fails here even though it
    // passed the string test.
    const auto content = optional_text(item["content"]);
    if (!content) {
        return R::fail("empty content");
    }
    todo.content = *content;
    todo.importance = item["importance"].get<std::string>();
    todo.necessity = item["necessity"].get<std::string>();
    // The match is exact and case-sensitive, so "High" is refused.
    if (!importances.contains(todo.importance) || !necessities.contains(todo.necessity)) {
        return R::fail("importance or necessity outside its set");
    }
    if (!item["time"].is_null()) {
        // A null time leaves time_millis unset; a string that does not parse fails the whole item
        // instead of being dropped.
        todo.time_millis = local_minute_to_millis(item["time"].get<std::string>(), zone);
        if (!todo.time_millis) {
            return R::fail("time is not a local YYYY-MM-DDTHH:MM");
        }
    }
    todo.time_text = optional_text(item["timeText"]);
    todo.location = optional_text(item["location"]);
    todo.note = optional_text(item["note"]);
    return R::ok(std::move(todo));
}

} // namespace

// Every property is listed as required and additionalProperties is false, so nullable fields
// arrive as null rather than missing; read_todo enforces the same shape.
json todos_schema() {
    const json todo = {
        {"type", "object"},
        {"properties",
         {{"content", {{"type", "string"}, {"description", "what is to be done"}}},
          {"time", nullable_string("due time, local \"YYYY-MM-DDTHH:MM\", or null")},
          {"timeText", nullable_string("the time phrase exactly as written, or null")},
          {"location", nullable_string("where, or null")},
          {"importance", {{"type", "string"}, {"enum", {"high", "medium", "low"}}}},
          {"necessity", {{"type", "string"}, {"enum", {"must", "should", "optional"}}}},
          {"note", nullable_string("a note, or null")}}},
        {"required",
         {"content", "time", "timeText", "location", "importance", "necessity", "note"}},
        {"additionalProperties", false}};
    return {{"type", "object"},
            {"properties", {{"todos", {{"type", "array"}, {"items", todo}}}}},
            {"required", {"todos"}},
            {"additionalProperties", false}};
}

std::string system_prompt(Millis now, const cctz::time_zone& zone) {
    // now is in epoch milliseconds; the cast to whole seconds truncates toward zero, and the zone
    // lookup then gives the local civil time and offset.
    const auto instant = std::chrono::time_point_cast<cctz::seconds>(
        std::chrono::system_clock::time_point{} + std::chrono::milliseconds(now));
    const cctz::time_zone::absolute_lookup here = zone.lookup(instant);
    const cctz::civil_minute minute(here.cs);
    std::array<char, 32> date{};
    std::snprintf(date.data(), date.size(), "%04lld-%02d-%02d %02d:%02d",
                  static_cast<long long>(minute.year()), minute.month(), minute.day(),
                  minute.hour(), minute.minute());
    std::array<char, 8> fixed{};
    // The hour at which a date without a clock time is due, written as HH:00 into the rules.
    std::snprintf(fixed.data(), fixed.size(), "%02d:00", prompt_date_only_hour);
    // The weekday comes from the local civil day, so near midnight it follows the zone, not UTC.
    const std::string weekday = weekday_names.at(
        static_cast<std::size_t>(weekday_index(cctz::get_weekday(cctz::civil_day(minute)))));

    std::string prompt;
    prompt += "You turn the user's text (Simplified Chinese or English, or the text of a picture) "
              "into to-do items. Answer only with JSON of the given schema.\n";
    // The zone name and offset are stated so the model answers in local times of the same zone
    // that parse_model_reply later converts with.
    prompt += "Now: " + std::string(date.data()) + ", " + weekday + ", time zone " + zone.name() +
              " (" + utc_offset(here.offset) + "). Every time is local time in this zone.\n";
    prompt +=
        "Rules:\n"
        "- One item per task: split at line breaks, \"；\", \";\", \"。\" and numbered or "
        "bulleted items; never split inside a time phrase; a list of things (买牛奶、鸡蛋和面包) "
        "is one item. Never drop words of the input.\n"
        "- time: \"YYYY-MM-DDTHH:MM\" of the due time, or null when none is named. "
        "timeText: the time phrase exactly as written, or null; it is left out of "
        "content.\n"
        "- Weeks run Monday to Sunday. 下周X / \"next X\" is that weekday of the next "
        "Monday-to-Sunday week; a bare weekday already past this week is next week's; a "
        "weekday said on that weekday is today.\n"
        "- A clock time without a date is its next occurrence: today if still ahead, else "
        "tomorrow. A date without a clock time is due at " +
        std::string(fixed.data()) +
        " that day. 上午/早上 without an hour is 09:00. 下午/晚上/今晚/明晚 with an hour is "
        "afternoon or evening; 中午十二点 is 12:00, 中午一点 is 13:00; 一刻 is a quarter past "
        "(三点一刻 is 3:15), 三点三刻 is 3:45.\n"
        "- A month and day without a year already past this year is next year's (today's "
        "date is today). Relative offsets (N天后, in 2 hours) count from now; N天后 with a "
        "clock time is that day at that time. A deadline is due at the deadline (九点前 is "
        "09:00, 周五前 / by Friday is Friday).\n"
        "- necessity: \"must\" for 必须/一定要/务必/must; \"optional\" for "
        "有空/顺便/可以的话/if there is time; else \"should\". importance: \"high\" for "
        "重要/紧急/急/urgent/important; \"low\" for 不急/不重要/low priority; else "
        "\"medium\". A negative cue wins over the word inside it (不急 is low); two cues "
        "both apply. A leading marker such as \"紧急：\" leaves the content.\n"
        "- location: a clear place (\"在星巴克\" before the action, \"at the office\"), "
        "else null. note: text after \"备注：\"/\"note:\" or in brackets at the end, else "
        "null.\n"
        "- content: what remains, trimmed of joining words and punctuation, never empty. "
        "Text in quotes and titles are kept as written, never read as times.\n"
        "- A picture: read its text and make the items of it; a picture without readable "
        "tasks gives one item \"查看图片\".";
    return prompt;
}

json chat_request(const std::string& model, Millis now, const cctz::time_zone& zone,
                  const std::string& text, const std::string* image) {
    json user = {{"role", "user"}};
    // With an image, text is not sent: the user message is a fixed instruction plus the image as a
    // data URL.
    if (image != nullptr) {
        user["content"] = json::array(
            {{{"type", "text"}, {"text", "把这张图片中的待办事项整理出来。"}},
             {{"type", "image_url"}, {"image_url", {{"url", image_data_url(*image)}}}}});
    } else {
        user["content"] = text;
    }
    return {{"model", model},
            {"temperature", 0},
            {"messages",
             json::array({{{"role", "system"}, {"content", system_prompt(now, zone)}}, user})},
            {"response_format",
             {{"type", "json_schema"},
              {"json_schema", {{"name", "todos"}, {"strict", true}, {"schema", todos_schema()}}}}}};
}

std::string image_data_url(std::string_view bytes) {
    std::string_view type = "image/png";
    // Only the leading bytes are sniffed; anything not recognised, including an empty input, is
    // labelled image/png.
    if (bytes.starts_with("\xFF\xD8\xFF")) {
        type = "image/jpeg";
    } else if (bytes.starts_with("GIF8")) {
        type = "image/gif";
    } else if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
        type = "image/webp";
    } else if (bytes.starts_with("BM")) {
        type = "image/bmp";
    }
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "data:" + std::string(type) + ";base64,";
    // Every 3 input bytes become 4 characters, rounded up, so 10 bytes reserve 16 more characters.
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // The loop takes only full 3-byte groups; the test i + 2 < size keeps it from reading past the
    // end.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // One or two bytes may be left over: two give three characters and one '=', one gives two
    // characters and "==", so "M" encodes as TQ==.
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 |
                           (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0U);
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += two ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Result<std::vector<DraftTodo>> parse_model_reply(std::string_view body,
                                                 const cctz::time_zone& zone) {
    using R = Result<std::vector<DraftTodo>>;
    // With exceptions off, bad input yields a discarded value, which is tested here instead of
    // caught.
    const json answer = json::parse(body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
        return R::fail("the answer is not JSON");
    }
    const json* message = nullptr;
    // Each level of choices[0].message is checked for presence and type before it is indexed.
    if (answer.contains("choices") && answer["choices"].is_array() && !answer["choices"].empty() &&
        answer["choices"][0].is_object() && answer["choices"][0].contains("message") &&
        answer["choices"][0]["message"].is_object()) {
        message = &answer["choices"][0]["message"];
    }
    if (message == nullptr || !message->contains("content") || !(*message)["content"].is_string()) {
        return R::fail("the answer has no message content");
    }
    // The content is itself JSON text, so it is parsed a second time.
    const json reply = json::parse((*message)["content"].get<std::string>(), nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) {
        return R::fail("the message content is not JSON");
    }
    if (reply.size() != 1 || !reply.contains("todos") || !reply["todos"].is_array()) {
        return R::fail("the message content is not {todos: [...]}");
    }
    if (reply["todos"].empty()) {
        return R::fail("the model made no to-dos");
    }
    std::vector<DraftTodo> todos;
    for (const json& item : reply["todos"]) {
        auto todo = read_todo(item, zone);
        // One bad item fails the whole reply; no partial list is returned.
        if (!todo) {
            return R::fail(todo.error());
        }
        todos.push_back(std::move(todo.value()));
    }
    return R::ok(std::move(todos));
}

std::optional<double> local_minute_to_millis(std::string_view text, const cctz::time_zone& zone) {
    // Exactly "YYYY-MM-DDTHH:MM", a real date and time: no seconds, no offset.
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd";
    // Length and shape are checked first, so the digit reads below never see a non-digit.
    if (text.size() != shape.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) {
            return std::nullopt;
        }
    }
    const auto number = [text](std::size_t at, std::size_t length) {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const int year = number(0, 4);
    const int month = number(5, 2);
    const int day = number(8, 2);
    const int hour = number(11, 2);
    const int minute = number(14, 2);
    const cctz::civil_minute civil(year, month, day, hour, minute);
    if (civil.year() != year || civil.month() != month || civil.day() != day ||
        civil.hour() != hour || civil.minute() != minute) {
        return std::nullopt; // normalised: 2026-02-30, 24:00 and the like are not times
    }
    // Converted as a civil second in zone, and returned as epoch milliseconds in a double.
    const auto instant = cctz::convert(cctz::civil_second(civil), zone);
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count());
}

} // namespace quvira::server
