// SPDX-License-Identifier: Apache-2.0
#include "chaos.h"

#include <limits>

namespace vantrel::sim {

namespace {

using Json = nlohmann::ordered_json;

// Turns a seed and a set of weights into a repeatable run of faults and request shapes. Settings
// start from the default weights in the table, a `kind=weight` list may replace some of them, and
// a ChaosSchedule keeps the result and draws from it. One generator is shared by draw(), pick()
// and request_shape(), so each call moves the sequence on for the next, and a run repeats only
// with the same seed, weights and order of calls. Table rows must stay in Fault's order, because
// the name lookup indexes them by the enum's value.
struct FaultInfo {
    Fault fault;
    std::string_view name;
    unsigned default_weight;
};

// Weights out of about a thousand: roughly half the answers are plain, and each fault
// comes often enough to be met many times in an hour of 3 s polls, the slow ones
// (stalls, the long trickle) rarely enough that the client is mostly talking.
constexpr FaultInfo kFaults[kFaultCount] = {
    {Fault::normal, "normal", 520},
    {Fault::error_detail, "error_detail", 50},
    {Fault::error_bare, "error_bare", 30},
    {Fault::reset, "reset", 30},
    {Fault::stall, "stall", 12},
    {Fault::trickle, "trickle", 25},
    {Fault::trickle_past_total, "trickle_past_total", 4},
    {Fault::cut, "cut", 30},
    {Fault::bad_chunk, "bad_chunk", 25},
    {Fault::invalid_json, "invalid_json", 30},
    {Fault::too_deep, "too_deep", 20},
    {Fault::too_big, "too_big", 15},
    {Fault::wrong_type, "wrong_type", 30},
    {Fault::new_request, "new_request", 80},
    {Fault::repeat_id, "repeat_id", 35},
    {Fault::consume_fails, "consume_fails", 80},
};

// Keeps a parsed weight well inside `unsigned`; all sixteen kinds at this limit add up to
// 16,000,000, so the totals cannot overflow either.
constexpr unsigned kMaxWeight = 1000000;

// Narrows the view without copying, so the result points into the caller's text and lives no
// longer than it. Text made up of blanks alone comes back empty.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string_view fault_name(Fault fault) { return kFaults[static_cast<std::size_t>(fault)].name; }

// The match is exact, case included; blanks must be trimmed beforehand, as apply_chaos_weights()
// does.
std::optional<Fault> fault_from_name(std::string_view name) {
    for (const FaultInfo& info : kFaults) {
        if (info.name == name) return info.fault;
    }
    return std::nullopt;
}

// A kind without a case of its own applies to both endpoints, so a new one-sided fault has to be
// added here or draw() will hand it to the wrong side.
bool fault_applies(Fault fault, Endpoint endpoint) {
    switch (fault) {
    case Fault::new_request:
    case Fault::repeat_id: return endpoint == Endpoint::status;
    case Fault::consume_fails: return endpoint == Endpoint::consume;
    default: return true;
    }
}

// wrong_type counts as read because only its label is off: the body is still the normal answer. A
// new kind counts as failing until it is listed here.
bool fault_is_read(Fault fault) {
    switch (fault) {
    case Fault::normal:
    case Fault::trickle:
    case Fault::wrong_type:
    case Fault::new_request:
    case Fault::repeat_id: return true;
    default: return false;
    }
}

ChaosSettings ChaosSettings::with_defaults(std::uint64_t seed) {
    ChaosSettings settings;
    settings.seed = seed;
    for (const FaultInfo& info : kFaults) {
        settings.weights[static_cast<std::size_t>(info.fault)] = info.default_weight;
    }
    return settings;
}

std::optional<std::uint64_t> parse_chaos_seed(std::string_view text) {
    // 2^64-1 has 20 digits. Leading zeros count toward the length, so a padded number of 21 digits
    // is refused however small it is.
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. With
        // 1844674407370955161 read so far, a next digit of 5 gives exactly 2^64-1 and passes,
        // while for 6 the bound drops to 1844674407370955160 and the text is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::string> apply_chaos_weights(std::string_view list, ChaosSettings& settings) {
    // Edits go to a copy, so an error anywhere in the list leaves the caller's settings as they
    // were.
    ChaosSettings changed = settings;
    std::array<bool, kFaultCount> seen{};
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        const std::string_view item =
            trim_blanks(list.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                            : comma - start));
        const std::size_t eq = item.find('=');
        // Also catches an empty list and a trailing comma, both of which produce an empty item.
        if (eq == std::string_view::npos) {
            return "--chaos-weights 항목은 종류=가중치 꼴이어야 합니다: \"" + std::string(item) + "\"";
        }
        const std::string_view name = trim_blanks(item.substr(0, eq));
        const std::string_view number = trim_blanks(item.substr(eq + 1));
        const auto fault = fault_from_name(name);
        if (!fault) return "--chaos-weights에 모르는 종류가 있습니다: \"" + std::string(name) + "\"";
        const auto index = static_cast<std::size_t>(*fault);
        if (seen[index]) return "--chaos-weights에 같은 종류가 두 번 있습니다: " + std::string(name);
        seen[index] = true;
        // The seed parser serves for weights too: it refuses signs, fractions and empty text. Only
        // the first '=' splits an item, so `reset=1=2` arrives here as `1=2` and fails.
        const auto weight = parse_chaos_seed(number);
        if (!weight || *weight > kMaxWeight) {
            return "--chaos-weights의 가중치는 0에서 " + std::to_string(kMaxWeight) +
                   " 사이의 정수여야 합니다: " + std::string(name) + "=" + std::string(number);
        }
        changed.weights[index] = static_cast<unsigned>(*weight);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // Each side needs something to draw from, or every call of that side would hang on it.
    for (Endpoint endpoint : {Endpoint::status, Endpoint::consume}) {
        // Counts only the kinds this side can draw. A list that zeroes everything but
        // consume_fails is fine for consume reports, yet is refused because status polls have
        // nothing left.
        unsigned long long total = 0;
        for (const FaultInfo& info : kFaults) {
            if (fault_applies(info.fault, endpoint)) total += changed.weights[static_cast<std::size_t>(info.fault)];
        }
        if (total == 0) {
            return endpoint == Endpoint::status ? std::string("--chaos-weights: 상태 요청에 쓸 종류의 가중치가 모두 0입니다.")
                                                : std::string("--chaos-weights: 처리 보고에 쓸 종류의 가중치가 모두 0입니다.");
        }
    }
    settings = changed;
    return std::nullopt;
}

ChaosSchedule::ChaosSchedule(const ChaosSettings& settings)
    : settings_(settings), random_(settings.seed) {}

// Uses the generator's output directly, which keeps the result the same on every platform. Each
// call consumes one value, so an added or removed call shifts all later draws.
std::uint64_t ChaosSchedule::pick(std::uint64_t n) { return random_() % n; }

Fault ChaosSchedule::draw(Endpoint endpoint) {
    std::uint64_t total = 0;
    for (const FaultInfo& info : kFaults) {
        if (fault_applies(info.fault, endpoint)) total += settings_.weights[static_cast<std::size_t>(info.fault)];
    }
    if (total == 0) return Fault::normal;
    // Picks a point on a line where each applicable kind covers as many places as its weight. By
    // default the status line is 936 long: 600 passes normal (520, leaving 80), error_detail (50,
    // leaving 30) and error_bare (30, leaving 0), and lands on reset. A kind of weight 0 covers no
    // place and is never chosen.
    std::uint64_t at = pick(total);
    for (const FaultInfo& info : kFaults) {
        if (!fault_applies(info.fault, endpoint)) continue;
        const unsigned weight = settings_.weights[static_cast<std::size_t>(info.fault)];
        if (at < weight) return info.fault;
        at -= weight;
    }
    return Fault::normal;  // not reached
}

// Draws the id, then the actor, then the delay, and takes a fourth value only for the delay kinds
// that need a random amount. Reordering these draws changes what a given seed produces.
ChaosSchedule::RequestShape ChaosSchedule::request_shape(std::uint64_t serial) {
    RequestShape shape;
    const std::string s = std::to_string(serial);

    // Ids: text and numbers of every size the wire allows. A number and a text with the
    // same digits are different requests ("16" is issued after 16 was).
    switch (pick(7)) {
    case 0: shape.id_kind = "text"; shape.id = "req-c" + s; break;
    // Serial 17 gives the text "16", the digits that the request before it may have carried as a
    // number.
    case 1: shape.id_kind = "digits_text"; shape.id = std::to_string(serial - 1); break;
    case 2: shape.id_kind = "number"; shape.id = serial; break;
    case 3:
        shape.id_kind = "number_past_int64";
        // Above the largest signed 64-bit value, so it survives only as unsigned: serial 5 gives
        // 9223372036854775813.
        shape.id = (std::uint64_t{1} << 63) + serial;
        break;
    case 4: shape.id_kind = "fraction"; shape.id = static_cast<double>(serial) + 0.5; break;
    case 5: shape.id_kind = "long_text"; shape.id = "req-c" + s + "-" + std::string(2000, 'x'); break;
    default:
        shape.id_kind = "hostile_text";
        // An array rather than a pointer, so that sizeof counts past the embedded NUL; the length
        // passed below leaves out only the final terminator.
        static constexpr char kHostile[] = "\"\\\n\t\0\u202e한글\U0001F600";
        shape.id = "req-c" + s + std::string(kHostile, sizeof(kHostile) - 1);
        break;
    }

    // Actors: what a manager's name could be, and what a broken service could send.
    const std::string tag = "c" + s + " ";
    switch (pick(12)) {
    case 0: shape.actor_kind = "korean"; shape.actor = tag + "매니저 김"; break;
    case 1: {
        std::string name = tag;
        // 2,100 Hangul syllables, or 6,300 bytes in UTF-8, after the tag.
        for (int i = 0; i < 700; ++i) name += "긴이름";
        shape.actor_kind = "long";
        shape.actor = name;
        break;
    }
    case 2: {
        std::string name = tag + "첫 줄";
        for (int i = 2; i <= 15; ++i) name += "\n" + std::to_string(i) + "번째 줄";
        shape.actor_kind = "many_lines";
        shape.actor = name;
        break;
    }
    case 3: shape.actor_kind = "controls"; shape.actor = tag + "\x01\x1b[31m빨강\x1b[0m\t탭\r끝"; break;
    // The explicit length of 10 bytes (3 + 1 + 6) carries the text past its NUL, where a plain
    // literal would end.
    case 4: shape.actor_kind = "nul"; shape.actor = tag + std::string("널\0문자", 10); break;
    case 5: shape.actor_kind = "bidi"; shape.actor = tag + "\u202e역방향\u202c 끝"; break;
    case 6: shape.actor_kind = "markup"; shape.actor = tag + "<b>굵게</b><img src=x onerror=alert(1)>"; break;
    case 7: {
        // Astral characters to the cut and past it: no half of a pair may be left.
        std::string name = tag;
        // Each character takes two UTF-16 units, so these make 800 units, and a cut by units can
        // fall inside a pair.
        for (int i = 0; i < 400; ++i) name += "\U0001F600";
        shape.actor_kind = "astral";
        shape.actor = name;
        break;
    }
    case 8: shape.actor_kind = "empty"; shape.actor = ""; break;
    // Leaves the optional unset, so the field is missing, unlike the next case, where it is
    // present and null.
    case 9: shape.actor_kind = "absent"; break;
    case 10: shape.actor_kind = "null"; shape.actor = nullptr; break;
    default: shape.actor_kind = "number"; shape.actor = 12345; break;
    }
    // The tag leaves out the blank that follows it in the actor: for serial 5 the actor starts
    // with "c5 " and the tag is "c5".
    if (shape.actor && shape.actor->is_string() && !shape.actor->get<std::string>().empty()) {
        shape.tag = "c" + s;
    }

    // Delays: in the service's range, and everything the client must bring into the
    // command's range or replace with its default.
    switch (pick(10)) {
    case 0: shape.delay_kind = "plain"; shape.delay = pick(121); break;
    // The cast comes before the subtraction because pick() is unsigned and the result would wrap;
    // the range is -1 to -1000.
    case 1: shape.delay_kind = "negative"; shape.delay = -1 - static_cast<long long>(pick(1000)); break;
    case 2: shape.delay_kind = "past_command_range"; shape.delay = 315360001 + pick(1000); break;
    case 3: shape.delay_kind = "uint64_max"; shape.delay = std::numeric_limits<std::uint64_t>::max(); break;
    case 4: shape.delay_kind = "past_64_bits"; shape.delay = 1e30; break;
    case 5: shape.delay_kind = "text"; shape.delay = "30"; break;
    case 6: shape.delay_kind = "fraction"; shape.delay = 12.7; break;
    case 7: shape.delay_kind = "null"; shape.delay = nullptr; break;
    case 8: shape.delay_kind = "absent"; break;
    default: shape.delay_kind = "bool"; shape.delay = true; break;
    }
    return shape;
}

}  // namespace vantrel::sim
