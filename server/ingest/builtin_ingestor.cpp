/*
 * Turns user text and images into draft to-dos. It prefers the user's chat model and falls back to
 * the built-in parser and OCR. Without an API key, ingest parses locally. With a key, it calls
 * ask_model once for the text, or once per image. A refusal ends the whole request with the
 * user-facing message. An unavailable model is logged, and that input is parsed locally. Two
 * bounded slot pools limit how many OCR runs and model calls happen at once.
 */
#include "builtin_ingestor.hpp"

#include "model_endpoint.hpp"
#include "model_protocol.hpp"
#include "parser/parser.hpp"

#include <algorithm>
#include <iostream>

namespace quvira::server {
namespace {

// This is the content of the single draft made for an image from which no to-do could be read.
const char* const unreadable_image = "查看图片";

// Holds one of a bounded number of slots for as long as it lives.
class Slot {
  public:
    explicit Slot(WorkSlots& slots) : slots_(slots) { slots_.acquire(); }
    ~Slot() { slots_.release(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

  private:
    WorkSlots& slots_;
};

std::ptrdiff_t slot_count(int wanted) {
    // There is at least one slot even when the option is zero or negative, and never more than
    // WorkSlots::max().
    return std::clamp<std::ptrdiff_t>(wanted, 1, WorkSlots::max());
}

void log_fallback(const std::string& reason) {
    // Short: the reason may quote the model's output.
    constexpr std::size_t most = 200;
    std::string line = reason;
    if (line.size() > most) {
        std::size_t cut = most;
        // Stepping back over continuation bytes (10xxxxxx) puts the cut on a character boundary.
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
            --cut; // at the start of a character, so none is cut in half
        }
        line.resize(cut);
    }
    // Line breaks become spaces so that each fallback stays on one log line.
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    std::cerr << "quvira-server: ingest: the model is out of service (" << line
              << "); the built-in parser made the to-dos\n";
}

bool usable_key(const std::string& key) {
    return std::none_of(key.begin(), key.end(),
                        [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

} // namespace

struct BuiltinIngestor::ModelOutcome {
    enum class Kind { todos, refused, unavailable };
    Kind kind = Kind::unavailable;
    std::vector<DraftTodo> todos;
    std::string message; // refused: the user's text; unavailable: the reason, for the log
};

BuiltinIngestor::BuiltinIngestor(IngestorOptions options)
    : options_(std::move(options)), ocr_slots_(slot_count(options_.max_concurrent_ocr)),
      model_slots_(slot_count(options_.max_concurrent_model_calls)),
      engines_(options_.engines_module, options_.tessdata_path, "eng+chi_sim") {}

BuiltinIngestor::~BuiltinIngestor() = default;

Result<std::vector<DraftTodo>> BuiltinIngestor::ingest(const IngestInput& input) {
    using R = Result<std::vector<DraftTodo>>;
    std::vector<DraftTodo> todos;
    if (input.model.api_key.empty()) {
        // Without a key and with images, the text is not parsed, only each image's OCR text.
        if (input.images.empty()) {
            return R::ok(parse_text(input.text, input.now));
        }
        for (std::size_t i = 0; i < input.images.size(); ++i) {
            for (DraftTodo& todo : parse_image(input.images[i], input.now)) {
                // Each draft records the index of the image it came from.
                todo.images = {i};
                todos.push_back(std::move(todo));
            }
        }
        return R::ok(std::move(todos));
    }
    // With a key, blank text and no images return an empty list without calling the model.
    if (input.images.empty() && input.text.find_first_not_of(" \t\r\n") == std::string::npos) {
        return R::ok({});
    }
    if (!usable_key(input.model.api_key)) {
        return R::fail("模型密钥含有无效字符，请在账号设置中重新填写");
    }

    const auto asked = [&](const std::string* image) { return ask_model(input, image); };
    if (input.images.empty()) {
        ModelOutcome outcome = asked(nullptr);
        if (outcome.kind == ModelOutcome::Kind::refused) {
            return R::fail(outcome.message);
        }
        if (outcome.kind == ModelOutcome::Kind::unavailable) {
            log_fallback(outcome.message);
            return R::ok(parse_text(input.text, input.now));
        }
        return R::ok(std::move(outcome.todos));
    }
    for (std::size_t i = 0; i < input.images.size(); ++i) {
        ModelOutcome outcome = asked(&input.images[i]);
        // A refusal for any image fails the whole request, and drafts already made for earlier
        // images are dropped.
        if (outcome.kind == ModelOutcome::Kind::refused) {
            return R::fail(outcome.message);
        }
        if (outcome.kind == ModelOutcome::Kind::unavailable) {
            log_fallback(outcome.message);
            // Only this image falls back; the other images keep the model's drafts.
            outcome.todos = parse_image(input.images[i], input.now);
        }
        for (DraftTodo& todo : outcome.todos) {
            todo.images = {i};
            todos.push_back(std::move(todo));
        }
    }
    return R::ok(std::move(todos));
}

std::optional<double> BuiltinIngestor::resolve_time_text(const std::string& time_text, Millis now) {
    return parse_time_phrase(time_text, ParseContext{now, options_.zone});
}

BuiltinIngestor::ModelOutcome BuiltinIngestor::ask_model(const IngestInput& input,
                                                         const std::string* image) {
    using Kind = ModelOutcome::Kind;
    auto url = parse_model_url(input.model.base_url);
    if (!url) {
        // A base URL that does not parse is refused instead of falling back.
        return {Kind::refused, {}, url.error()};
    }
    // Checked before every call, and the call pinned to the address checked.
    const HostCheck host = check_model_host(url.value(), options_.allow_private_model_hosts);
    if (!host.pinned) {
        // A refused host is reported to the user; any other host problem counts as the model being
        // unavailable.
        return {host.problem == HostProblem::refused ? Kind::refused : Kind::unavailable,
                {},
                host.message};
    }
    const std::string body =
        chat_request(input.model.model, input.now, options_.zone, input.text, image).dump();
    const CallLimits limits{options_.model_connect_timeout, options_.model_total_timeout};
    auto answer = [&]() -> Result<HttpAnswer> {
        auto engines = engines_.get();
        if (!engines) {
            return Result<HttpAnswer>::fail(engines.error());
        }
        // The model slot is taken only after the engines load, and it is released as soon as the
        // post returns.
        const Slot slot(model_slots_);
        return engines.value()->post_json(chat_completions_url(url.value()), *host.pinned,
                                          input.model.api_key, body, limits);
    }();
    if (!answer) {
        return {Kind::unavailable, {}, answer.error()};
    }
    const long status = answer.value().status;
    const std::string http = "（HTTP " + std::to_string(status) + "）";
    // 401 and 403 blame the key, and any other 4xx except 408 and 429 blames the request; both are
    // refusals. Every other status outside 2xx means unavailable, so a 429 or 503 falls back to
    // the built-in parser.
    if (status == 401 || status == 403) {
        return {Kind::refused, {}, "模型接口拒绝了密钥" + http};
    }
    if (status >= 400 && status < 500 && status != 408 && status != 429) {
        return {Kind::refused, {}, "模型接口拒绝了请求" + http};
    }
    if (status < 200 || status >= 300) {
        return {Kind::unavailable, {}, "HTTP " + std::to_string(status)};
    }
    auto todos = parse_model_reply(answer.value().body, options_.zone);
    if (!todos) {
        // A 2xx reply that does not fit the schema also falls back and does not fail the request.
        return {Kind::unavailable, {}, "the reply does not fit the schema: " + todos.error()};
    }
    return {Kind::todos, std::move(todos.value()), {}};
}

std::vector<DraftTodo> BuiltinIngestor::parse_text(const std::string& text, Millis now) const {
    return parse_todos(text, ParseContext{now, options_.zone});
}

std::vector<DraftTodo> BuiltinIngestor::parse_image(const std::string& image, Millis now) {
    auto text = [&]() -> Result<std::string> {
        auto engines = engines_.get();
        if (!engines) {
            return Result<std::string>::fail(engines.error());
        }
        const Slot slot(ocr_slots_);
        return engines.value()->read_text(image);
    }();
    // A failed OCR read is only logged; the image still gets the placeholder draft below.
    if (!text) {
        std::cerr << "quvira-server: ingest: no text read from an image (" << text.error() << ")\n";
    }
    std::vector<DraftTodo> todos;
    if (text && !text.value().empty()) {
        todos = parse_text(text.value(), now);
    }
    // This makes every image yield at least one draft.
    if (todos.empty()) {
        DraftTodo look;
        look.content = unreadable_image;
        todos.push_back(std::move(look));
    }
    return todos;
}

} // namespace quvira::server
