/*
 * Finds importance and necessity cues in normalized text, and cue markers at the start of an item.
 * read_cues lowers ASCII, blanks quoted bytes, then walks the table in order, keeping per kind the
 * earliest position found and overwriting each match with \x01 so a later table word inside it is
 * not found again; the table order is part of the rules. leading_marker tells the caller how many
 * bytes at an item's start are only a cue.
 */
#include "cues.hpp"

#include "normalize.hpp"

#include <array>
#include <optional>

namespace quvira::server::parser {

namespace {

struct Cue {
    std::string_view word;
    std::string_view importance; // empty: not an importance cue
    std::string_view necessity;  // empty: not a necessity cue
};

// Negative cues first: each masks its bytes so the positive word inside it is not read again.
constexpr std::array<Cue, 40> cues{{
    {"不着急", "low", ""},
    {"别着急", "low", ""},
    {"不用急", "low", ""},
    {"不紧急", "low", ""},
    {"不重要", "low", ""},
    {"不太重要", "low", ""},
    {"不要紧", "low", ""},
    {"不急", "low", ""},
    {"low priority", "low", ""},
    {"not urgent", "low", ""},
    {"not important", "low", ""},
    {"no rush", "low", ""},
    {"不一定", "", "optional"},
    {"不必", "", "optional"},
    {"重要", "high", ""},
    {"紧急", "high", ""},
    {"要紧", "high", ""},
    {"急", "high", ""},
    {"urgent", "high", ""},
    {"urgently", "high", ""},
    {"important", "high", ""},
    {"high priority", "high", ""},
    {"asap", "high", ""},
    {"必须", "", "must"},
    {"一定要", "", "must"},
    {"一定得", "", "must"},
    {"务必", "", "must"},
    {"must", "", "must"},
    {"有空", "", "optional"},
    {"有时间的话", "", "optional"},
    {"顺便", "", "optional"},
    {"可以的话", "", "optional"},
    {"可能的话", "", "optional"},
    {"if there is time", "", "optional"},
    {"if there's time", "", "optional"},
    {"if time permits", "", "optional"},
    {"if possible", "", "optional"},
    {"when free", "", "optional"},
    {"optional", "", "optional"},
    {"if you can", "", "optional"},
}};

// Reads only the first byte, so word must not be empty; each table word starts with an ASCII
// letter or a Chinese character.
bool ascii_word(std::string_view word) {
    return static_cast<unsigned char>(word[0]) < 0x80;
}

// Whether `word` occurs at i as a word of its own (English) or anywhere (Chinese).
bool cue_at(std::string_view lower, std::size_t i, std::string_view word) {
    if (!starts_at(lower, i, word)) {
        return false;
    }
    if (!ascii_word(word)) {
        return true;
    }
    // English cues need a non-alphanumeric byte or the text edge on both sides: "must" is not read
    // in "mustard", nor "urgent" inside "urgently", which has its own entry.
    const std::size_t end = i + word.size();
    return (i == 0 || !is_ascii_alnum(lower[i - 1])) &&
           (end >= lower.size() || !is_ascii_alnum(lower[end]));
}

} // namespace

Cues read_cues(std::string_view text, const std::vector<bool>& quoted) {
    std::string lower = ascii_lower(text);
    for (std::size_t i = 0; i < lower.size(); ++i) {
        // quoted is indexed with the offsets of text, which ascii_lower keeps, so it must be at
        // least as long as text.
        if (quoted[i]) {
            lower[i] = '\x01';
        }
    }
    std::optional<std::pair<std::size_t, std::string_view>> importance;
    std::optional<std::pair<std::size_t, std::string_view>> necessity;
    for (const Cue& cue : cues) {
        for (std::size_t i = lower.find(cue.word); i != std::string::npos;
             i = lower.find(cue.word, i + 1)) {
            if (!cue_at(lower, i, cue.word)) {
                continue;
            }
            // Earliest position wins, not table order: in "asap, not urgent" the low cue at 6
            // masks "urgent", then "asap" at 0 replaces it, giving high.
            if (!cue.importance.empty() && (!importance || i < importance->first)) {
                importance = {i, cue.importance};
            }
            if (!cue.necessity.empty() && (!necessity || i < necessity->first)) {
                necessity = {i, cue.necessity};
            }
            // A same-length replacement keeps every offset valid and lets the search resume at i +
            // 1.
            lower.replace(i, cue.word.size(), cue.word.size(), '\x01');
        }
    }
    Cues result;
    if (importance) {
        result.importance = std::string(importance->second);
    }
    if (necessity) {
        result.necessity = std::string(necessity->second);
    }
    return result;
}

bool is_cue_word(std::string_view text) {
    const std::string lower = ascii_lower(text);
    for (const Cue& cue : cues) {
        // The whole text must equal a cue after lowering: "Urgent" counts, "urgent!" does not.
        if (lower == cue.word) {
            return true;
        }
    }
    return false;
}

std::size_t leading_marker(std::string_view text, std::size_t begin) {
    const std::string lower = ascii_lower(text);
    constexpr std::array<std::pair<std::string_view, std::string_view>, 3> brackets{{
        {"【", "】"},
        {"[", "]"},
        {"(", ")"},
    }};
    // A bracket counts only when it holds exactly a cue word: "【重要】" and "[urgent]" are markers,
    // "(call mom)" is not. Full-width （ ） reach here as ( ) once normalized.
    for (const auto& [open, close] : brackets) {
        if (!starts_at(lower, begin, open)) {
            continue;
        }
        const std::size_t end = lower.find(close, begin + open.size());
        if (end != std::string::npos && is_cue_word(std::string_view(lower).substr(
                                            begin + open.size(), end - begin - open.size()))) {
            return end + close.size() - begin;
        }
    }
    for (const Cue& cue : cues) {
        if (!cue_at(lower, begin, cue.word)) {
            continue;
        }
        std::size_t end = begin + cue.word.size();
        while (end < lower.size() && lower[end] == ' ') {
            ++end;
        }
        // "紧急：", "重要！", "不急，", "重要 …": the cue stands apart from what is to be done;
        // "urgent call" keeps its adjective.
        const bool spaced = end > begin + cue.word.size() && !ascii_word(cue.word);
        // A bare cue is a marker when ':', '!' or ',' follows (full-width ones arrive folded) or,
        // for a Chinese cue, spaces and more text; a cue ending the text is never one. "紧急:买药"
        // gives six cue bytes plus ':', so 7.
        if (end < lower.size() &&
            (lower[end] == ':' || lower[end] == '!' || lower[end] == ',' || spaced)) {
            while (end < lower.size() && (lower[end] == ':' || lower[end] == '!' ||
                                          lower[end] == ',' || lower[end] == ' ')) {
                ++end;
            }
            return end - begin;
        }
    }
    return 0;
}

} // namespace quvira::server::parser
