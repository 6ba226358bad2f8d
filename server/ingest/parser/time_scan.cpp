/*
 * Finds date and time phrases in mixed Chinese and English text and records what each one names in
 * a TimeFields, without turning them into instants. find walks the text one UTF-8 character at a
 * time. At each plausible start outside quoted bytes it asks phrase_raw for a phrase, and
 * phrase_raw chains up to seven components, each read by component. component tries a fixed list
 * of matchers in order and keeps the first that succeeds; matchers refuse to overwrite a field an
 * earlier component set, so 明天 + 下午 + 3点 fills the day, then the period, then the clock. Byte
 * offsets index text_, lower_ and quoted_ in step, and each Chinese character here is three bytes
 * of UTF-8.
 */
#include "time_scan.hpp"

#include "normalize.hpp"
#include "numbers.hpp"

#include <array>
#include <utility>

namespace quvira::server::parser {

namespace {

// A fixed day word: how many days after today it names, and the part of the day it implies, or
// Period::none.
struct DayWord {
    std::string_view word;
    int days;
    Period period;
};

// The day word found at i sets the day, and its part of the day unless one is already set.
std::optional<std::size_t> take_day_word(const DayWord& day, std::size_t i, TimeFields& fields) {
    // A word such as 明晚 carries its own period; if an earlier component already set one, the word
    // is refused rather than overriding it.
    if (day.period != Period::none) {
        if (fields.period != Period::none) {
            return std::nullopt;
        }
        fields.period = day.period;
    }
    fields.anchor = Anchor::day_offset;
    fields.days = day.days;
    // The returned end is just past the word, where component continues.
    return i + day.word.size();
}

// days counts from today: 大后天 is three days on, 今天 zero. The 早/晨 forms also set morning and the
// 晚/夜 forms evening.
constexpr std::array<DayWord, 14> zh_days{{
    {"大后天", 3, Period::none},
    {"后天", 2, Period::none},
    {"明天", 1, Period::none},
    {"明日", 1, Period::none},
    {"今天", 0, Period::none},
    {"今日", 0, Period::none},
    {"今早", 0, Period::morning},
    {"今晨", 0, Period::morning},
    {"今晚", 0, Period::evening},
    {"今夜", 0, Period::evening},
    {"明早", 1, Period::morning},
    {"明晨", 1, Period::morning},
    {"明晚", 1, Period::evening},
    {"明夜", 1, Period::evening},
}};

// The number is the week shift: 2 for the week after next, 1 for next week, 0 for this week. A
// prefix may already contain the week word (下周), and zh_weekday looks for the weekday digit right
// after it.
constexpr std::array<std::pair<std::string_view, int>, 17> zh_week_prefixes{{
    {"下下个星期", 2},
    {"下下个礼拜", 2},
    {"下下星期", 2},
    {"下下礼拜", 2},
    {"下下周", 2},
    {"下个星期", 1},
    {"下个礼拜", 1},
    {"下星期", 1},
    {"下礼拜", 1},
    {"下周", 1},
    {"这个星期", 0},
    {"这个礼拜", 0},
    {"这星期", 0},
    {"这礼拜", 0},
    {"本星期", 0},
    {"这周", 0},
    {"本周", 0},
}};

// Without a prefix, one of these must stand before the weekday digit for zh_weekday to accept it.
constexpr std::array<std::string_view, 3> zh_week_words{"星期", "礼拜", "周"};

// Parts of the day zh_period recognises; 半夜 is grouped with 凌晨 as dawn.
constexpr std::array<std::pair<std::string_view, Period>, 12> zh_periods{{
    {"凌晨", Period::dawn},
    {"半夜", Period::dawn},
    {"早上", Period::morning},
    {"早晨", Period::morning},
    {"上午", Period::morning},
    {"中午", Period::noon},
    {"下午", Period::afternoon},
    {"傍晚", Period::dusk},
    {"晚上", Period::evening},
    {"夜里", Period::evening},
    {"晚间", Period::evening},
    {"夜晚", Period::evening},
}};

// Weekdays run from 1 (Monday) to 7 (Sunday), the same scale zh_weekday_digit uses. word_at
// requires a boundary after each entry, so "thu" never matches inside "thursday".
constexpr std::array<std::pair<std::string_view, int>, 15> en_weekdays{{
    {"monday", 1},
    {"tuesday", 2},
    {"wednesday", 3},
    {"thursday", 4},
    {"friday", 5},
    {"saturday", 6},
    {"sunday", 7},
    {"thurs", 4},
    {"tues", 2},
    {"thur", 4},
    {"mon", 1},
    {"tue", 2},
    {"wed", 3},
    {"thu", 4},
    {"fri", 5},
}};

// sat and sun are read as days only after this/next, on or by, since both are also ordinary words;
// see en_weekday.
constexpr std::array<std::pair<std::string_view, int>, 2> en_weekend_abbrevs{{
    {"sat", 6},
    {"sun", 7},
}};

// Nouns after which a weekday names a thing, not a day ("Sunday school").
constexpr std::array<std::string_view, 5> weekday_compounds{"school", "service", "times", "paper",
                                                            "roast"};

// Full names and abbreviations. month_at in en_date lets an entry of at most four bytes take a
// trailing dot, as in "Sept.".
constexpr std::array<std::pair<std::string_view, int>, 24> en_months{{
    {"january", 1},   {"february", 2},  {"march", 3},  {"april", 4},     {"may", 5},
    {"june", 6},      {"july", 7},      {"august", 8}, {"september", 9}, {"october", 10},
    {"november", 11}, {"december", 12}, {"jan", 1},    {"feb", 2},       {"mar", 3},
    {"apr", 4},       {"jun", 6},       {"jul", 7},    {"aug", 8},       {"sept", 9},
    {"oct", 10},      {"nov", 11},      {"sep", 9},    {"dec", 12},
}};

// Word amounts that en_relative accepts where no digits stand, so "an hour" counts as 1.
constexpr std::array<std::pair<std::string_view, int>, 14> en_amounts{{
    {"a", 1},
    {"an", 1},
    {"one", 1},
    {"two", 2},
    {"three", 3},
    {"four", 4},
    {"five", 5},
    {"six", 6},
    {"seven", 7},
    {"eight", 8},
    {"nine", 9},
    {"ten", 10},
    {"eleven", 11},
    {"twelve", 12},
}};

// Units a relative phrase counts in: minutes and hours become offset_seconds, days and weeks
// offset_days, months offset_months.
enum class Unit { minute, hour, day, week, month };

// Singular "month" is not in this table; en_relative checks it separately after the table fails.
constexpr std::array<std::pair<std::string_view, Unit>, 12> en_units{{
    {"minutes", Unit::minute},
    {"minute", Unit::minute},
    {"mins", Unit::minute},
    {"min", Unit::minute},
    {"hours", Unit::hour},
    {"hour", Unit::hour},
    {"hrs", Unit::hour},
    {"days", Unit::day},
    {"day", Unit::day},
    {"weeks", Unit::week},
    {"week", Unit::week},
    {"months", Unit::month},
}};

// en_prefix skips these words when a space follows them, then reads the component after them. The
// word joins the match only if that component matches.
constexpr std::array<std::string_view, 10> en_prefixes{"at",   "on",  "by",     "before", "until",
                                                       "till", "due", "around", "after",  "for"};

// After these a number with 号 is a building, a line or a seat, not a day.
constexpr std::array<std::string_view, 16> not_after_hao{
    "楼", "线", "门", "床", "厅", "房", "馆", "口", "店", "车", "位", "箱", "机", "码", "桌", "院"};

// A relative offset in seconds (3小时后, in 20 minutes) ends the chain, because component refuses any
// further part. An offset in days or months leaves it open, so 3天后下午 still takes its period.
bool blocked(const TimeFields& fields) {
    return fields.anchor == Anchor::relative && fields.offset_seconds != 0;
}

// Reads the weekday digit at i on the 1–7 scale. It accepts 日 or 天 as Sunday (7), a Chinese digit
// that chinese_digit_at reads as 1 to 6, or a single ASCII 1–7 not followed by another digit, so
// 周12 is not a weekday.
std::optional<int> zh_weekday_digit(std::string_view text, std::size_t i) {
    if (starts_at(text, i, "日") || starts_at(text, i, "天")) {
        return 7;
    }
    if (const auto digit = chinese_digit_at(text, i); digit && *digit >= 1 && *digit <= 6) {
        return digit;
    }
    if (i < text.size() && text[i] >= '1' && text[i] <= '7' &&
        !(i + 1 < text.size() && is_digit(text[i + 1]))) {
        return text[i] - '0';
    }
    return std::nullopt;
}

bool in_range(int value, int low, int high) {
    return value >= low && value <= high;
}

} // namespace

// lower_ is an ASCII-lowercased copy for case-blind English matching; positions found in it are
// used directly on text_. quoted_ is read at every byte index the scan visits, so it must be at
// least as long as the text.
TimeScanner::TimeScanner(std::string_view text, const std::vector<bool>& quoted)
    : text_(text), lower_(ascii_lower(text)), quoted_(quoted) {}

// Any byte that is not an ASCII letter or digit ends a word, including the bytes of a Chinese
// character, so in 明天friday a word starts at f.
bool TimeScanner::word_start(std::size_t i) const {
    return i == 0 || !is_ascii_alnum(lower_[i - 1]);
}

bool TimeScanner::word_at(std::size_t i, std::string_view word) const {
    // Matches are case-blind through lower_ and need a word boundary on both sides.
    if (!starts_at(lower_, i, word) || !word_start(i)) {
        return false;
    }
    const std::size_t end = i + word.size();
    // "Monday.com" is a name, not a day.
    const bool dotted =
        end + 1 < lower_.size() && lower_[end] == '.' && is_ascii_alnum(lower_[end + 1]);
    return (end >= lower_.size() || !is_ascii_alnum(lower_[end])) && !dotted;
}

// Whether the word before i (across spaces) is `word`.
bool TimeScanner::preceded_by_word(std::size_t i, std::string_view word) const {
    // At least one space must separate the two words (p != i). word_at checks both boundaries, so
    // "upon Friday" does not count as "on Friday".
    std::size_t p = i;
    while (p > 0 && lower_[p - 1] == ' ') {
        --p;
    }
    return p >= word.size() && p != i && word_at(p - word.size(), word);
}

// Skips ASCII spaces only; tabs and full-width spaces stop it.
std::size_t TimeScanner::skip_spaces(std::size_t i) const {
    while (i < text_.size() && text_[i] == ' ') {
        ++i;
    }
    return i;
}

// Lets two components sit apart. Allowed between them are spaces, an optional comma with spaces
// after it, or 的 (three bytes), as in 周五的下午. Spaces after 的 are not skipped.
std::size_t TimeScanner::connector(std::size_t i) const {
    i = skip_spaces(i);
    if (starts_at(text_, i, ",")) {
        i = skip_spaces(i + 1);
    } else if (starts_at(text_, i, "的")) {
        i += 3;
    }
    return i;
}

// 九点前, 周五之前, 今天内: a deadline is due at the point it names; the suffix belongs to the
// phrase.
std::size_t TimeScanner::deadline(std::size_t i) const {
    for (const std::string_view suffix : {"以前", "之前", "前", "以内", "之内", "内"}) {
        if (!starts_at(text_, i, suffix)) {
            continue;
        }
        const std::size_t end = i + suffix.size();
        // 前往, 前台, 内容, 内部: words that start with the suffix's character.
        for (const std::string_view other :
             {"往", "面", "台", "门", "天", "后", "容", "部", "衣", "外", "存", "科", "地"}) {
            // When the suffix begins a longer word, i is returned unchanged, so in 九点前往 the phrase
            // ends at 九点.
            if (starts_at(text_, end, other)) {
                return i;
            }
        }
        return end;
    }
    return i;
}

// "下午3点到4点", "10:00-11:00", "3pm to 4pm": a range is due at its start; its end belongs to
// the phrase.
std::size_t TimeScanner::range_end(std::size_t i, const TimeFields& fields) const {
    // Only a phrase with a clock hour can be a range, so 明天到后天 is not absorbed.
    if (fields.hour < 0) {
        return i;
    }
    const std::size_t p = skip_spaces(i);
    for (const std::string_view separator : {"到", "至", "-", "~", "–", "to "}) {
        if (!starts_at(lower_, p, separator) || (separator == "to " && !word_start(p))) {
            continue;
        }
        std::size_t q = skip_spaces(p + separator.size());
        // The end time is read into a scratch TimeFields: fields keeps the start and only the end
        // position moves. For 下午3点到4点 the match ends after 4点, holding hour 3 and the afternoon
        // period.
        TimeFields probe;
        if (const auto period = zh_period(q, probe)) {
            q = *period;
        }
        auto end = zh_clock(q, probe);
        if (!end) {
            end = en_clock(q, probe);
        }
        if (end && probe.hour >= 0) {
            // A deadline suffix after the range end (3点到4点前) is absorbed as well.
            return deadline(*end);
        }
    }
    return i;
}

// "3月12日（周四）": a weekday in brackets after a date belongs to the phrase.
std::size_t TimeScanner::dated_weekday(std::size_t i, const TimeFields& fields) const {
    // Works only after a date. The weekday is parsed into a scratch TimeFields and then dropped,
    // so the date decides even if the two disagree. The bracket must close, or nothing is
    // absorbed.
    const std::size_t open = skip_spaces(i);
    if (fields.anchor != Anchor::date || !starts_at(text_, open, "(")) {
        return i;
    }
    const std::size_t inner = skip_spaces(open + 1);
    for (const auto matcher : {&TimeScanner::zh_weekday, &TimeScanner::en_weekday}) {
        TimeFields weekday;
        const auto end = (this->*matcher)(inner, weekday);
        if (end && weekday.anchor == Anchor::weekday && starts_at(text_, skip_spaces(*end), ")")) {
            return skip_spaces(*end) + 1;
        }
    }
    return i;
}

std::optional<TimeMatch> TimeScanner::find(std::size_t from) const {
    // Plausible starts are any non-ASCII lead byte, an ASCII letter or digit at a word start, or
    // '@'. All other bytes are passed over without calling the matchers.
    std::size_t i = from;
    while (i < text_.size()) {
        const auto lead = static_cast<unsigned char>(text_[i]);
        const bool plausible =
            lead >= 0x80 || (is_ascii_alnum(text_[i]) && word_start(i)) || text_[i] == '@';
        if (plausible && !quoted_[i]) {
            if (auto match = phrase_raw(i)) {
                if (!title_case(match->begin, match->end)) {
                    return match;
                }
                i = match->end; // no phrase inside a title either
                continue;
            }
        }
        // Advances by a whole UTF-8 character, so a match never begins mid-character.
        i += utf8_length(lead);
    }
    return std::nullopt;
}

// Like find, but tries only position i; a title-case match gives nullopt instead of a search
// further on.
std::optional<TimeMatch> TimeScanner::phrase_at(std::size_t i) const {
    auto match = phrase_raw(i);
    if (match && title_case(match->begin, match->end)) {
        return std::nullopt;
    }
    return match;
}

// After each component the steps run in this order: deadline suffix, then a bracketed weekday,
// then a range end, each starting where the previous one stopped. For 明天下午3点前: 明天 sets days 1, 下午
// sets afternoon, 3点 sets hour 3, and 前 is absorbed, so the match ends after 前.
std::optional<TimeMatch> TimeScanner::phrase_raw(std::size_t i) const {
    TimeFields fields;
    const auto first = component(i, fields);
    if (!first) {
        return std::nullopt;
    }
    std::size_t end = range_end(dated_weekday(deadline(*first), fields), fields);
    // At most six further components. Each is tried on a copy, so a failed one leaves fields as
    // they were, and the chain stops at the first failure.
    for (int parts = 0; parts < 6; ++parts) {
        TimeFields next = fields;
        const auto more = component(connector(end), next);
        if (!more) {
            break;
        }
        fields = next;
        end = range_end(dated_weekday(deadline(*more), fields), fields);
    }
    return TimeMatch{i, end, fields};
}

// "watch The Day After Tomorrow": English words all capitalized after other words are a title.
bool TimeScanner::title_case(std::size_t begin, std::size_t end) const {
    // Counts words whose first letter is uppercase; any word that starts lowercase means no title.
    // Digits and Chinese characters are skipped.
    int words = 0;
    for (std::size_t k = begin; k < end; ++k) {
        const bool letter =
            (text_[k] >= 'a' && text_[k] <= 'z') || (text_[k] >= 'A' && text_[k] <= 'Z');
        if (!letter || (k > begin && is_ascii_alnum(text_[k - 1]))) {
            continue;
        }
        if (text_[k] >= 'a') {
            return false;
        }
        ++words;
    }
    // It is a title only with at least two such words and an ASCII letter or digit (across spaces)
    // right before the match. "The Day After Tomorrow" at the very start of the text is therefore
    // still read as a date.
    std::size_t before = begin;
    while (before > 0 && text_[before - 1] == ' ') {
        --before;
    }
    return words >= 2 && before > 0 && is_ascii_alnum(text_[before - 1]);
}

std::optional<std::size_t> TimeScanner::component(std::size_t i, TimeFields& fields) const {
    using Matcher = std::optional<std::size_t> (TimeScanner::*)(std::size_t, TimeFields&) const;
    // Order is priority: the first matcher that succeeds wins. Chinese forms come first, and
    // en_prefix, which recurses into component, comes last.
    static constexpr std::array<Matcher, 14> matchers{
        &TimeScanner::zh_relative,  &TimeScanner::zh_weekday,  &TimeScanner::zh_date,
        &TimeScanner::zh_day,       &TimeScanner::zh_period,   &TimeScanner::zh_clock,
        &TimeScanner::numeric_date, &TimeScanner::en_relative, &TimeScanner::en_day,
        &TimeScanner::en_weekday,   &TimeScanner::en_date,     &TimeScanner::en_period,
        &TimeScanner::en_clock,     &TimeScanner::en_prefix};
    // Refuses past the text, on a quoted byte, or after a seconds offset (see blocked).
    if (i >= text_.size() || quoted_[i] || blocked(fields)) {
        return std::nullopt;
    }
    for (const Matcher matcher : matchers) {
        // A date said with its weekday ("Tuesday, March 10", "3月12日周四"): the date decides.
        const bool date_kind = matcher == &TimeScanner::zh_date ||
                               matcher == &TimeScanner::en_date ||
                               matcher == &TimeScanner::numeric_date;
        const bool weekday_kind =
            matcher == &TimeScanner::zh_weekday || matcher == &TimeScanner::en_weekday;
        // Weekday, then date: the anchor is cleared so the date matcher can run, and the result is
        // kept only if it is a date, whose anchor replaces the weekday's. Date, then weekday: the
        // weekday is read into an empty TimeFields and must be a plain weekday (week_shift below
        // 0). fields is then restored, so 3月12日周四 keeps March 12 and only extends the match.
        const bool after_weekday = date_kind && fields.anchor == Anchor::weekday;
        const bool after_date = weekday_kind && fields.anchor == Anchor::date;
        TimeFields trial = after_date ? TimeFields{} : fields;
        if (after_weekday) {
            trial.anchor = Anchor::none;
        }
        const auto end = (this->*matcher)(i, trial);
        if (!end || (after_weekday && trial.anchor != Anchor::date) ||
            (after_date && (trial.anchor != Anchor::weekday || trial.week_shift >= 0))) {
            continue;
        }
        if (after_date) {
            trial = fields;
        }
        // If any byte of the matched span is quoted, that match is dropped and the next matcher is
        // tried.
        bool clean = true;
        for (std::size_t k = i; k < *end; ++k) {
            clean = clean && !quoted_[k];
        }
        if (clean) {
            fields = trial;
            return end;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> TimeScanner::zh_day(std::size_t i, TimeFields& fields) const {
    // Refused once any anchor is set, so a day word never overrides a date or weekday already
    // read.
    if (fields.anchor != Anchor::none) {
        return std::nullopt;
    }
    for (const auto& day : zh_days) {
        if (starts_at(text_, i, day.word)) {
            return take_day_word(day, i, fields);
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> TimeScanner::zh_weekday(std::size_t i, TimeFields& fields) const {
    if (fields.anchor != Anchor::none) {
        return std::nullopt;
    }
    // shift stays -1 without a prefix; week_shift -1 marks a weekday named with no this/next word.
    std::size_t p = i;
    int shift = -1;
    for (const auto& [word, value] : zh_week_prefixes) {
        if (starts_at(text_, i, word)) {
            p = i + word.size();
            shift = value;
            break;
        }
    }
    const std::size_t after_prefix = p;
    // 的 is allowed only after a prefix, as in 下周的星期五.
    if (shift >= 0 && starts_at(text_, p, "的")) {
        p += 3;
    }
    bool week_word = false;
    for (const std::string_view word : zh_week_words) {
        if (starts_at(text_, p, word)) {
            p += word.size();
            week_word = true;
            break;
        }
    }
    // Without a prefix a week word is required, so a bare 五 is never a weekday.
    if (shift < 0) {
        // 每周五 repeats and 上周五 is past: neither is a due date.
        if (!week_word ||
            (i >= 3 && (starts_at(text_, i - 3, "每") || starts_at(text_, i - 3, "上")))) {
            return std::nullopt;
        }
    }
    fields.anchor = Anchor::weekday;
    fields.week_shift = shift;
    // 周末 and 下周末 name the weekend, stored as Saturday (6).
    if (starts_at(text_, p, "末")) {
        fields.weekday = 6;
        return p + 3;
    }
    const auto day = zh_weekday_digit(text_, p);
    // 下周一起 is "together next week", not Monday.
    const bool word_follows = day && *day == 1 && !is_digit(text_[p]) &&
                              (starts_at(text_, p + 3, "起") || starts_at(text_, p + 3, "下") ||
                               starts_at(text_, p + 3, "定") || starts_at(text_, p + 3, "直"));
    // An ASCII digit is one byte and a Chinese character three, hence the two step sizes.
    if (day && !word_follows) {
        fields.weekday = *day;
        return p + (is_digit(text_[p]) ? 1 : 3);
    }
    // 下周 or 下下周 with no usable weekday names the week itself. The match ends at the prefix, before
    // any 的 or week word, so 下周一起 matches only 下周. 这周 alone gives nothing.
    if (shift >= 1) {
        fields.anchor = Anchor::next_week;
        return after_prefix;
    }
    return std::nullopt;
}

std::optional<std::size_t> TimeScanner::zh_date(std::size_t i, TimeFields& fields) const {
    if (fields.anchor != Anchor::none) {
        return std::nullopt;
    }
    // year stays 0 when none is said, and 今年 and 明年 are stored as -1 and -2. A written year must
    // lie in 1900–2200 and be followed by 年.
    std::size_t p = i;
    int year = 0;
    if (starts_at(text_, p, "今年")) {
        year = -1;
        p += 6;
    } else if (starts_at(text_, p, "明年")) {
        year = -2;
        p += 6;
    } else if (const auto n = read_number(text_, p);
               n && in_range(n->value, 1900, 2200) && starts_at(text_, n->end, "年")) {
        year = n->value;
        p = n->end + 3;
    }
    if (const auto month = read_number(text_, p);
        month && in_range(month->value, 1, 12) && starts_at(text_, month->end, "月")) {
        const std::size_t after_month = month->end + 3;
        fields.year = year;
        fields.month = month->value;
        // month_end keeps the month, so 3月底 names the end of March.
        if (starts_at(text_, after_month, "底") || starts_at(text_, after_month, "末")) {
            fields.anchor = Anchor::month_end;
            return after_month + 3;
        }
        if (starts_at(text_, after_month, "初")) {
            fields.anchor = Anchor::date;
            fields.day = 1;
            return after_month + 3;
        }
        const auto day = read_number(text_, after_month);
        if (day && in_range(day->value, 1, 31)) {
            fields.anchor = Anchor::date;
            fields.day = day->value;
            if (starts_at(text_, day->end, "日") || starts_at(text_, day->end, "号")) {
                return day->end + 3;
            }
            // If one of these follows the number after the month, the number counts something else
            // (点 would make it a clock). The whole date is then refused rather than read as a day.
            for (const std::string_view unit : {"点", "时", "天", "个", "小", "分", "周", "岁"}) {
                if (starts_at(text_, day->end, unit)) {
                    return std::nullopt;
                }
            }
            // A bare day number is accepted, so 3月12 is March 12.
            return day->end;
        }
        // A year and month with no day (2025年3月) name the first of the month; a month alone (3月)
        // is refused.
        if (year != 0) {
            fields.anchor = Anchor::date;
            fields.day = 1;
            return after_month;
        }
        return std::nullopt;
    }
    // A year with no month matches only as a year end: 今年年底 or 2025年底. A bare 底 or 末 is accepted
    // only after a written year.
    if (year != 0) {
        if (starts_at(text_, p, "年底") || starts_at(text_, p, "年末")) {
            fields.anchor = Anchor::year_end; // 今年年底, 明年年末
            fields.year = year;
            return p + 6;
        }
        if (year > 0 && (starts_at(text_, p, "底") || starts_at(text_, p, "末"))) {
            fields.anchor = Anchor::year_end;
            fields.year = year;
            return p + 3;
        }
        return std::nullopt;
    }
    // 下个月 and 下月 shift one month, 这个月, 本月 and 这月 zero. The day defaults to 1, which 初 keeps.
    int shift = -1;
    for (const auto& [word, value] : std::array<std::pair<std::string_view, int>, 5>{
             {{"下个月", 1}, {"下月", 1}, {"这个月", 0}, {"本月", 0}, {"这月", 0}}}) {
        if (starts_at(text_, i, word)) {
            shift = value;
            p = i + word.size();
            break;
        }
    }
    if (shift >= 0) {
        fields.month_offset = shift;
        if (starts_at(text_, p, "底") || starts_at(text_, p, "末")) {
            fields.anchor = Anchor::month_end;
            return p + 3;
        }
        fields.anchor = Anchor::month_shift;
        fields.day = 1;
        if (starts_at(text_, p, "初")) {
            return p + 3;
        }
        if (const auto day = read_number(text_, p);
            day && in_range(day->value, 1, 31) &&
            (starts_at(text_, day->end, "号") || starts_at(text_, day->end, "日"))) {
            fields.day = day->value;
            return day->end + 3;
        }
        // 下个月 alone names the first of next month; 这个月 alone is refused.
        return shift == 1 ? std::optional<std::size_t>(p) : std::nullopt;
    }
    // With no year or month shift, 月底, 月初 and 年底 set only the anchor.
    if (starts_at(text_, i, "月底") || starts_at(text_, i, "月末")) {
        fields.anchor = Anchor::month_end;
        return i + 6;
    }
    if (starts_at(text_, i, "月初")) {
        fields.anchor = Anchor::month_start;
        return i + 6;
    }
    if (starts_at(text_, i, "年底") || starts_at(text_, i, "年末")) {
        fields.anchor = Anchor::year_end;
        return i + 6;
    }
    // A day of the month alone: 5号, 20日.
    const auto day = read_number(text_, i);
    // The number must not follow a digit, so the 5 in 15号 is not read as a day of its own when the
    // scan reaches it.
    if (!day || !in_range(day->value, 1, 31) || (i > 0 && is_digit(text_[i - 1]))) {
        return std::nullopt;
    }
    // 每月1号 repeats.
    if ((i >= 6 && starts_at(text_, i - 6, "每月")) ||
        (i >= 9 && starts_at(text_, i - 9, "每个月"))) {
        return std::nullopt;
    }
    // 号 is refused before a noun such as 楼 in 5号楼. Otherwise 日 is required, and it is refused
    // where it begins 日元 or 日子.
    if (starts_at(text_, day->end, "号")) {
        for (const std::string_view word : not_after_hao) {
            if (starts_at(text_, day->end + 3, word)) {
                return std::nullopt;
            }
        }
    } else if (!starts_at(text_, day->end, "日") || starts_at(text_, day->end + 3, "元") ||
               starts_at(text_, day->end + 3, "子")) {
        return std::nullopt;
    }
    fields.anchor = Anchor::date;
    fields.day = day->value;
    return day->end + 3;
}

std::optional<std::size_t> TimeScanner::zh_period(std::size_t i, TimeFields& fields) const {
    if (fields.period != Period::none) {
        return std::nullopt;
    }
    // 一下午, 整个晚上: a span of time, not a due time.
    const bool weekday_one =
        i >= 6 && (starts_at(text_, i - 6, "周") || starts_at(text_, i - 6, "期") ||
                   starts_at(text_, i - 6, "拜"));
    // weekday_one is true when the 一 before i is a weekday digit (周一, 星期一, 礼拜一), found by checking
    // the character six bytes back, so 周一下午 still reads 下午.
    if (i >= 3 && ((starts_at(text_, i - 3, "一") && !weekday_one) ||
                   starts_at(text_, i - 3, "整") || starts_at(text_, i - 3, "个"))) {
        return std::nullopt;
    }
    for (const auto& [word, period] : zh_periods) {
        if (starts_at(text_, i, word)) {
            // 下午茶, 晚上好: a word that starts with a period.
            for (const std::string_view tail : {"茶", "好"}) {
                if (starts_at(text_, i + word.size(), tail)) {
                    return std::nullopt;
                }
            }
            fields.period = period;
            return i + word.size();
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> TimeScanner::zh_clock(std::size_t i, TimeFields& fields) const {
    // Refused right after a digit or a dot, so the tail of 15点 or 1.5点 does not start a clock.
    if (fields.hour >= 0 || (i > 0 && (is_digit(text_[i - 1]) || text_[i - 1] == '.'))) {
        return std::nullopt;
    }
    const auto hour = read_number(text_, i);
    if (!hour || hour->value > 24) {
        return std::nullopt;
    }
    std::size_t p = hour->end;
    // 点 always marks the hour. 时 does so only after an ASCII-digit hour, so 3时 is a clock but 三时
    // is not.
    if (starts_at(text_, p, "点")) {
        p += 3;
    } else if (starts_at(text_, p, "时") && !hour->chinese) {
        p += 3;
    } else {
        return std::nullopt;
    }
    if (starts_at(text_, p, "点") || starts_at(text_, p, "儿")) {
        return std::nullopt; // 一点点, 一点儿: "a little"
    }
    if (starts_at(text_, p, "钟")) {
        p += 3;
    }
    // Minutes: 半 is 30, 一刻 15, 三刻 45, 整 0, or a number from 0 to 59 with an optional 分, so 8点30分
    // gives 8:30.
    int minute = 0;
    bool has_minute = true;
    if (starts_at(text_, p, "半")) {
        minute = 30;
        p += 3;
    } else if (starts_at(text_, p, "一刻")) {
        minute = 15;
        p += 6;
    } else if (starts_at(text_, p, "三刻")) {
        minute = 45;
        p += 6;
    } else if (starts_at(text_, p, "整")) {
        p += 3;
    } else if (const auto m = read_number(text_, p); m && in_range(m->value, 0, 59)) {
        // If a counting unit follows the number, the number belongs to something else. The clock
        // then ends before that number, with minute 0.
        bool unit_follows = false;
        for (const std::string_view unit :
             {"个", "天", "号", "日", "月", "点", "小", "周", "岁", "人"}) {
            unit_follows = unit_follows || starts_at(text_, m->end, unit);
        }
        if (unit_follows) {
            has_minute = false;
        } else {
            minute = m->value;
            p = m->end;
            if (starts_at(text_, p, "分")) {
                p += 3;
            }
        }
    } else {
        has_minute = false;
    }
    // A lone 一点 is usually "a little": a clock only next to a day, a period or minutes.
    if (hour->chinese && hour->value == 1 && !has_minute && fields.anchor == Anchor::none &&
        fields.period == Period::none) {
        return std::nullopt;
    }
    // 左右 after the clock is absorbed into the match without changing the time.
    if (starts_at(text_, p, "左右")) {
        p += 6;
    }
    // hour may be 0 to 24. Any am/pm sense stays in the separate period field.
    fields.hour = hour->value;
    fields.minute = minute;
    return p;
}

std::optional<std::size_t> TimeScanner::zh_relative(std::size_t i, TimeFields& fields) const {
    // Only as the first thing a phrase says: refused once an anchor, an hour or a period is set.
    if (fields.anchor != Anchor::none || fields.hour >= 0 || fields.period != Period::none) {
        return std::nullopt;
    }
    std::size_t p = i;
    int amount = 0;
    bool half = false;
    Unit unit = Unit::hour;
    bool matched = false;
    for (const std::string_view word : {"半个小时", "半小时", "半个钟头"}) {
        if (starts_at(text_, i, word)) {
            half = true;
            p = i + word.size();
            matched = true;
            break;
        }
    }
    if (!matched) {
        const auto n = read_number(text_, i);
        // Amounts run from 1 to 1000 and must not continue a longer number.
        if (!n || n->value <= 0 || n->value > 1000 || (i > 0 && is_digit(text_[i - 1]))) {
            return std::nullopt;
        }
        amount = n->value;
        p = n->end;
        bool counter = false;
        if (starts_at(text_, p, "个")) {
            p += 3;
            counter = true;
        }
        if (starts_at(text_, p, "半")) {
            half = true;
            p += 3;
        }
        constexpr std::array<std::pair<std::string_view, Unit>, 8> units{{
            {"小时", Unit::hour},
            {"钟头", Unit::hour},
            {"分钟", Unit::minute},
            {"天", Unit::day},
            {"星期", Unit::week},
            {"礼拜", Unit::week},
            {"周", Unit::week},
            {"月", Unit::month},
        }};
        for (const auto& [word, value] : units) {
            // 月 counts as a unit only after 个: 3个月后 is three months, while 3月 is a month name.
            if (starts_at(text_, p, word) && (value != Unit::month || counter)) {
                unit = value;
                p += word.size();
                matched = true;
                break;
            }
        }
        // 半 is valid only with hours: 2个半小时后 gives 2*3600+1800 = 9000 seconds.
        if (!matched || (half && unit != Unit::hour)) {
            return std::nullopt;
        }
    }
    bool after = false;
    for (const std::string_view suffix : {"以后", "之后", "后"}) {
        if (starts_at(text_, p, suffix)) {
            p += suffix.size();
            after = true;
            break;
        }
    }
    // One of the 后 suffixes is required; without it nothing matches.
    if (!after) {
        return std::nullopt;
    }
    fields.anchor = Anchor::relative;
    switch (unit) {
    case Unit::minute:
        fields.offset_seconds = std::int64_t{amount} * 60;
        break;
    case Unit::hour:
        fields.offset_seconds = std::int64_t{amount} * 3600 + (half ? 1800 : 0);
        break;
    case Unit::day:
        fields.offset_days = amount;
        break;
    case Unit::week:
        fields.offset_days = amount * 7;
        break;
    case Unit::month:
        fields.offset_months = amount;
        break;
    }
    return p;
}

std::optional<std::size_t> TimeScanner::numeric_date(std::size_t i, TimeFields& fields) const {
    // Must start at a digit not glued to a letter, digit, slash, dot or dash, so no part of a
    // longer token such as v2/3 is read.
    if (fields.anchor != Anchor::none || !is_digit(text_[i]) ||
        (i > 0 && (is_ascii_alnum(text_[i - 1]) || text_[i - 1] == '/' || text_[i - 1] == '.' ||
                   text_[i - 1] == '-'))) {
        return std::nullopt;
    }
    const auto first = read_number(text_, i);
    if (!first || first->end >= text_.size()) {
        return std::nullopt;
    }
    const char separator = text_[first->end];
    const bool with_year = first->end - i == 4;
    // A slash always separates the parts. A dash or dot does so only when the first number is four
    // bytes long and read as a year: 2025-03-12, 2025.3.12.
    if (!(separator == '/' || (with_year && (separator == '-' || separator == '.')))) {
        return std::nullopt;
    }
    const auto second = read_number(text_, first->end + 1);
    // Later parts must be ASCII numbers of at most two bytes.
    if (!second || second->chinese || second->end - first->end - 1 > 2) {
        return std::nullopt;
    }
    std::size_t end = second->end;
    int year = 0;
    int month = first->value;
    int day = second->value;
    // With a year, the same separator must repeat before the day. Without one, the first part is
    // the month and the second the day, each at most two digits: 12/25 is December 25, while 25/12
    // fails the month range.
    if (with_year) {
        if (end >= text_.size() || text_[end] != separator) {
            return std::nullopt;
        }
        const auto third = read_number(text_, end + 1);
        if (!third || third->chinese || third->end - end - 1 > 2) {
            return std::nullopt;
        }
        year = first->value;
        month = second->value;
        day = third->value;
        end = third->end;
    } else if (first->end - i > 2) {
        return std::nullopt;
    }
    // Refused when more follows: another letter or digit, another slash (12/25/2025), or a dot
    // before a digit.
    if (end < text_.size() &&
        (is_ascii_alnum(text_[end]) || text_[end] == '/' ||
         (text_[end] == '.' && end + 1 < text_.size() && is_digit(text_[end + 1])))) {
        return std::nullopt;
    }
    // Years are checked only against a lower bound of 1900.
    if (!in_range(month, 1, 12) || !in_range(day, 1, 31) || (with_year && year < 1900)) {
        return std::nullopt;
    }
    fields.anchor = Anchor::date;
    fields.year = year;
    fields.month = month;
    fields.day = day;
    if (starts_at(text_, end, "日") || starts_at(text_, end, "号")) {
        end += 3;
    }
    return end;
}

std::optional<std::size_t> TimeScanner::en_prefix(std::size_t i, TimeFields& fields) const {
    // @ needs no space after it. The word prefixes need exactly one space right after them, and
    // any further spaces are then skipped.
    if (text_[i] == '@') {
        return component(skip_spaces(i + 1), fields);
    }
    for (const std::string_view word : en_prefixes) {
        if (word_at(i, word) && i + word.size() < text_.size() && text_[i + word.size()] == ' ') {
            return component(skip_spaces(i + word.size()), fields);
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> TimeScanner::en_day(std::size_t i, TimeFields& fields) const {
    if (fields.anchor != Anchor::none) {
        return std::nullopt;
    }
    // tonight and the "this …" forms also set a period through take_day_word.
    constexpr std::array<DayWord, 11> words{{
        {"the day after tomorrow", 2, Period::none},
        {"day after tomorrow", 2, Period::none},
        {"tomorrow", 1, Period::none},
        {"tmrw", 1, Period::none},
        {"tmr", 1, Period::none},
        {"today", 0, Period::none},
        {"tonight", 0, Period::evening},
        {"this morning", 0, Period::morning},
        {"this afternoon", 0, Period::afternoon},
        {"this evening", 0, Period::evening},
        {"this noon", 0, Period::noon},
    }};
    for (const auto& day : words) {
        if (word_at(i, day.word)) {
            return take_day_word(day, i, fields);
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> TimeScanner::en_weekday(std::size_t i, TimeFields& fields) const {
    if (fields.anchor != Anchor::none) {
        return std::nullopt;
    }
    std::size_t p = i;
    int shift = -1;
    if (word_at(i, "this")) {
        shift = 0;
        p = skip_spaces(i + 4);
    } else if (word_at(i, "next")) {
        shift = 1;
        p = skip_spaces(i + 4);
    }
    if (p == i + 4) {
        return std::nullopt; // "this" or "next" with no space after
    }
    std::optional<std::pair<std::size_t, int>> found;
    for (const auto& [word, day] : en_weekdays) {
        if (word_at(p, word)) {
            found = {p + word.size(), day};
            break;
        }
    }
    // sat and sun are accepted only after this/next, on or by.
    if (!found && (shift >= 0 || preceded_by_word(i, "on") || preceded_by_word(i, "by"))) {
        for (const auto& [word, day] : en_weekend_abbrevs) {
            if (word_at(p, word)) {
                found = {p + word.size(), day};
            }
        }
    }
    // "every Friday" repeats; "Wednesday's meeting" names a thing.
    const bool repeated =
        shift < 0 && (preceded_by_word(i, "every") || preceded_by_word(i, "each"));
    // "Mon-Fri": days joined by a dash are a range.
    const bool ranged =
        i > 0 && (lower_[i - 1] == '-' || (i >= 3 && starts_at(lower_, i - 3, "–")));
    if (found && !repeated && !ranged) {
        std::size_t end = found->first;
        // "Mon-Fri" is a range of days, "Wednesday's meeting" a thing.
        if (starts_at(lower_, end, "'s") || starts_at(lower_, end, "’s") ||
            starts_at(lower_, end, "-") || starts_at(lower_, end, "–")) {
            return std::nullopt;
        }
        // A trailing dot is taken only after an abbreviation. Every full name here has six or more
        // letters, so end - p <= 5 holds just for forms like "Fri." or "Thurs.".
        if (end < text_.size() && text_[end] == '.' && end - p <= 5) {
            ++end;
        }
        const std::size_t next = skip_spaces(end);
        // A compound noun after at least one space (Sunday school) makes the weekday part of a
        // name.
        for (const std::string_view noun : weekday_compounds) {
            if (next != end && word_at(next, noun)) {
                return std::nullopt;
            }
        }
        fields.anchor = Anchor::weekday;
        fields.weekday = found->second;
        fields.week_shift = shift;
        return end;
    }
    // With this or next but no weekday: this/next weekend is Saturday (6), and next week and next
    // month name the period. "this week" and "this month" give nothing.
    if (shift < 0) {
        return std::nullopt;
    }
    if (word_at(p, "weekend")) {
        fields.anchor = Anchor::weekday;
        fields.weekday = 6;
        fields.week_shift = shift;
        return p + 7;
    }
    if (shift == 1 && word_at(p, "week")) {
        fields.anchor = Anchor::next_week;
        fields.week_shift = 1;
        return p + 4;
    }
    if (shift == 1 && word_at(p, "month")) {
        fields.anchor = Anchor::month_shift;
        fields.month_offset = 1;
        fields.day = 1;
        return p + 5;
    }
    return std::nullopt;
}

std::optional<std::size_t> TimeScanner::en_date(std::size_t i, TimeFields& fields) const {
    if (fields.anchor != Anchor::none) {
        return std::nullopt;
    }
    const auto month_at = [this](std::size_t p) -> std::optional<std::pair<std::size_t, int>> {
        for (const auto& [word, month] : en_months) {
            if (word_at(p, word)) {
                std::size_t end = p + word.size();
                if (word.size() <= 4 && end < text_.size() && text_[end] == '.') {
                    ++end;
                }
                return std::pair{end, month};
            }
        }
        return std::nullopt;
    };
    // A day number with an optional ordinal ending: 5, 5th, 22nd.
    const auto day_at = [this](std::size_t p,
                               bool need_ordinal) -> std::optional<std::pair<std::size_t, int>> {
        const auto n = read_number(text_, p);
        if (!n || n->chinese || n->end - p > 2 || !in_range(n->value, 1, 31)) {
            return std::nullopt;
        }
        std::size_t end = n->end;
        bool ordinal = false;
        for (const std::string_view suffix : {"st", "nd", "rd", "th"}) {
            if (starts_at(lower_, end, suffix)) {
                end += 2;
                ordinal = true;
                break;
            }
        }
        // need_ordinal is set after "the", so "the 5" is refused. A ':' right after the number
        // marks a clock, as in 5:30.
        if ((need_ordinal && !ordinal) || (end < text_.size() && is_ascii_alnum(text_[end])) ||
            (end < text_.size() && text_[end] == ':')) {
            return std::nullopt;
        }
        return std::pair{end, n->value};
    };
    // Returns the end after ", 2025" when a four-byte year follows; otherwise the end is unchanged
    // and the year is 0.
    const auto year_after = [this](std::size_t end) {
        std::size_t p = end;
        if (starts_at(text_, p, ",")) {
            ++p;
        }
        p = skip_spaces(p);
        const auto year = read_number(text_, p);
        if (year && !year->chinese && year->end - p == 4 &&
            (year->end >= text_.size() || !is_ascii_alnum(text_[year->end]))) {
            return std::pair{year->end, year->value};
        }
        return std::pair{end, 0};
    };
    if (const auto month = month_at(i)) {
        const std::size_t p = skip_spaces(month->first);
        // A month name needs a space before its day. A month with no day after it ends en_date
        // with nothing, so "March" alone is not a date.
        if (p == month->first) {
            return std::nullopt;
        }
        const auto day = day_at(p, false);
        if (!day) {
            return std::nullopt;
        }
        const auto [end, year] = year_after(day->first);
        fields.anchor = Anchor::date;
        fields.year = year;
        fields.month = month->second;
        fields.day = day->second;
        return end;
    }
    // "the 5th" only after on/by/before: "The 5th Wave" is a title.
    std::size_t p = i;
    bool article = false;
    if (word_at(i, "the")) {
        article = true;
        p = skip_spaces(i + 3);
        if (!(preceded_by_word(i, "on") || preceded_by_word(i, "by") ||
              preceded_by_word(i, "before") || preceded_by_word(i, "until") ||
              preceded_by_word(i, "due"))) {
            return std::nullopt;
        }
    }
    if (const auto day = day_at(p, article)) {
        std::size_t q = skip_spaces(day->first);
        if (word_at(q, "of")) {
            q = skip_spaces(q + 2);
        }
        const auto month = q != day->first ? month_at(q) : std::nullopt;
        // May is accepted only after an ordinal day (5th May, not 5 may), since "may" is also an
        // ordinary word. The byte before the day's end must be a letter.
        if (month && (month->second != 5 || lower_[day->first - 1] > '9')) {
            const auto [end, year] = year_after(month->first);
            fields.anchor = Anchor::date;
            fields.year = year;
            fields.month = month->second;
            fields.day = day->second;
            return end;
        }
        // With "the" and no month, only the day is set, as in "by the 5th".
        if (article) {
            fields.anchor = Anchor::date;
            fields.day = day->second;
            return day->first;
        }
        // A bare number with no month after it is refused.
        return std::nullopt;
    }
    for (const auto& [words, anchor] : std::array<std::pair<std::string_view, Anchor>, 6>{{
             {"the end of the month", Anchor::month_end},
             {"end of the month", Anchor::month_end},
             {"end of month", Anchor::month_end},
             {"the end of the year", Anchor::year_end},
             {"end of the year", Anchor::year_end},
             {"end of year", Anchor::year_end},
         }}) {
        if (word_at(i, words)) {
            fields.anchor = anchor;
            return i + words.size();
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> TimeScanner::en_period(std::size_t i, TimeFields& fields) const {
    // noon and midday set hour 12 and the noon period; midnight sets hour 24 with no period. These
    // apply even when a period is already set.
    if (fields.hour < 0) {
        if (word_at(i, "noon") || word_at(i, "midday")) {
            fields.hour = 12;
            fields.period = Period::noon;
            // The length comes from the first letter: 4 for noon, 6 for midday.
            return i + (lower_[i] == 'n' ? 4 : 6);
        }
        if (word_at(i, "midnight")) {
            fields.hour = 24;
            fields.period = Period::none;
            return i + 8;
        }
    }
    if (fields.period != Period::none) {
        return std::nullopt;
    }
    constexpr std::array<std::pair<std::string_view, Period>, 4> words{{
        {"morning", Period::morning},
        {"afternoon", Period::afternoon},
        {"evening", Period::evening},
        {"night", Period::evening},
    }};
    std::size_t p = i;
    // Accepts "in the morning", "at night", or a bare morning, afternoon, evening or night after
    // an anchor (tomorrow evening). night counts as evening.
    const bool with_article = word_at(i, "in") && word_at(skip_spaces(i + 2), "the");
    if (with_article) {
        p = skip_spaces(skip_spaces(i + 2) + 3);
    } else if (word_at(i, "at") && word_at(skip_spaces(i + 2), "night")) {
        p = skip_spaces(i + 2);
    } else if (fields.anchor == Anchor::none) {
        return std::nullopt; // a bare "morning" needs a day before it
    }
    for (const auto& [word, period] : words) {
        if (word_at(p, word)) {
            fields.period = period;
            return p + word.size();
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> TimeScanner::en_clock(std::size_t i, TimeFields& fields) const {
    // Refused when the hour is glued to a letter, digit, colon, dot or slash, so no clock starts
    // inside a longer number.
    if (fields.hour >= 0 || !is_digit(text_[i]) ||
        (i > 0 && (is_ascii_alnum(text_[i - 1]) || text_[i - 1] == ':' || text_[i - 1] == '.' ||
                   text_[i - 1] == '/'))) {
        return std::nullopt;
    }
    const auto hour = read_number(text_, i);
    if (!hour || hour->end - i > 2 || hour->value > 24) {
        return std::nullopt;
    }
    std::size_t end = hour->end;
    int minute = 0;
    bool colon = false;
    // Minutes need exactly two digits after the colon: 9:05 matches, but 9:5 and 9:055 do not.
    if (end + 2 < text_.size() && text_[end] == ':' && is_digit(text_[end + 1]) &&
        is_digit(text_[end + 2]) && !(end + 3 < text_.size() && is_digit(text_[end + 3]))) {
        minute = (text_[end + 1] - '0') * 10 + (text_[end + 2] - '0');
        if (minute > 59) {
            return std::nullopt;
        }
        colon = true;
        end += 3;
    }
    const std::size_t q = (end < text_.size() && text_[end] == ' ') ? end + 1 : end;
    Period period = Period::none;
    for (const auto& [word, value] :
         std::array<std::pair<std::string_view, Period>, 4>{{{"a.m.", Period::am},
                                                             {"p.m.", Period::pm},
                                                             {"am", Period::am},
                                                             {"pm", Period::pm}}}) {
        // One optional space may come before am/pm. A bare am or pm must end there, so "5 amp" is
        // not 5 am.
        if (starts_at(lower_, q, word) &&
            (word.back() == '.' || q + 2 >= lower_.size() || !is_ascii_alnum(lower_[q + 2]))) {
            period = value;
            end = q + word.size();
            break;
        }
    }
    // am/pm needs an hour from 1 to 12, so 13pm is refused.
    if (period != Period::none) {
        if (!in_range(hour->value, 1, 12)) {
            return std::nullopt;
        }
        fields.period = period;
    } else if (starts_at(lower_, q, "o'clock")) {
        end = q + 7;
    } else if (!colon) {
        // A number with no colon, am/pm or o'clock is a clock only after at, by, before, until or
        // around. No letter, %, dot, slash or dash may follow it, so "at 5" is 5:00 while "at 5%"
        // is nothing.
        const bool after_word = preceded_by_word(i, "at") || preceded_by_word(i, "by") ||
                                preceded_by_word(i, "before") || preceded_by_word(i, "until") ||
                                preceded_by_word(i, "around");
        if (!after_word ||
            (end < text_.size() && (is_ascii_alnum(text_[end]) || text_[end] == '%' ||
                                    text_[end] == '.' || text_[end] == '/' || text_[end] == '-'))) {
            return std::nullopt;
        }
    }
    if (end < text_.size() && is_ascii_alnum(text_[end])) {
        return std::nullopt;
    }
    // The hour is stored as said and any am/pm stays in the period field: 10:30pm gives hour 10,
    // minute 30, Period::pm.
    fields.hour = hour->value;
    fields.minute = minute;
    return end;
}

std::optional<std::size_t> TimeScanner::en_relative(std::size_t i, TimeFields& fields) const {
    if (fields.anchor != Anchor::none || fields.hour >= 0) {
        return std::nullopt;
    }
    // in or within must be followed by a space. After them, no "later" or "from now" is needed.
    const std::size_t lead = word_at(i, "in") ? 2 : (word_at(i, "within") ? 6 : 0);
    const bool leading_in = lead > 0;
    std::size_t p = leading_in ? skip_spaces(i + lead) : i;
    if (leading_in && p == i + lead) {
        return std::nullopt;
    }
    int amount = 0;
    bool half = false;
    // "half an" sets half with amount 0. Otherwise digits or a word amount give the count, and a
    // zero count is refused.
    if (word_at(p, "half") && word_at(skip_spaces(p + 4), "an")) {
        half = true;
        p = skip_spaces(p + 4) + 2;
    } else if (const auto n = read_number(text_, p); n && !n->chinese) {
        amount = n->value;
        p = n->end;
    } else {
        for (const auto& [word, value] : en_amounts) {
            if (word_at(p, word)) {
                amount = value;
                p += word.size();
                break;
            }
        }
    }
    if (amount == 0 && !half) {
        return std::nullopt;
    }
    p = skip_spaces(p);
    std::optional<Unit> unit;
    for (const auto& [word, value] : en_units) {
        if (word_at(p, word)) {
            unit = value;
            p += word.size();
            break;
        }
    }
    if (!unit && word_at(p, "month")) {
        unit = Unit::month;
        p += 5;
    }
    if (!unit || (half && unit != Unit::hour)) {
        return std::nullopt;
    }
    // Without in/within the phrase must end with later or from now: "2 days later", "3 hours from
    // now".
    if (!leading_in) {
        const std::size_t q = skip_spaces(p);
        if (word_at(q, "later")) {
            p = q + 5;
        } else if (word_at(q, "from") && word_at(skip_spaces(q + 4), "now")) {
            p = skip_spaces(q + 4) + 3;
        } else {
            return std::nullopt;
        }
    }
    fields.anchor = Anchor::relative;
    switch (*unit) {
    case Unit::minute:
        fields.offset_seconds = std::int64_t{amount} * 60;
        break;
    case Unit::hour:
        // half wins over any amount: "in half an hour" gives 1800 seconds, while "in 3 weeks"
        // gives offset_days 21.
        fields.offset_seconds = half ? 1800 : std::int64_t{amount} * 3600;
        break;
    case Unit::day:
        fields.offset_days = amount;
        break;
    case Unit::week:
        fields.offset_days = amount * 7;
        break;
    case Unit::month:
        fields.offset_months = amount;
        break;
    }
    return p;
}

} // namespace quvira::server::parser
