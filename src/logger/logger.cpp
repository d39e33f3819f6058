/*
 * Formats and writes log lines, and carries log data along with a Context. WithContext flattens a
 * Context into the fields of an Entry; Entry::Log then checks the level, takes a snapshot of
 * output and clock, redacts the message, formats the line and writes it under write_mutex.
 * Settings live in one process-wide State: level and format are atomics read without a lock, the
 * rest sit behind config_mutex. Contexts share immutable slots, so a child is a changed copy and
 * its parent stays as it was.
 */
#include "logger/logger.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "util/redact.h"

namespace kestrune::logger {

namespace {

constexpr std::string_view kKeyTime = "time";
constexpr std::string_view kKeyLevel = "level";
constexpr std::string_view kKeyMsg = "msg";
constexpr std::string_view kFieldPrefix = "fields.";

// Indexed by the number of a Level; keep the order of the enum.
constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning",
                                            "info",  "debug", "trace"};

struct State {
    std::atomic<uint32_t> level{static_cast<uint32_t>(Level::kInfo)};
    std::atomic<bool> json{false};

    std::mutex config_mutex;  // guards version, output and clock
    std::string version;
    // SetOutput puts standard error in place of nullptr, so Log uses this pointer unchecked.
    std::shared_ptr<Writer> output = StderrWriter();
    std::shared_ptr<const ClockFunc> clock;

    std::mutex write_mutex;  // one whole line at a time into the output
};

// Never destroyed: threads may still log while static objects are torn down at exit.
State& state() {
    static auto* const kState = new State();
    return *kState;
}

struct Snapshot {
    std::shared_ptr<Writer> output;
    std::shared_ptr<const ClockFunc> clock;
};

// Copies the shared pointers so that a line can be formatted and written without config_mutex. A
// writer replaced meanwhile stays alive until the lines that hold it are done, so a line under way
// may still go to the old one.
Snapshot snapshot() {
    auto& s = state();
    std::scoped_lock lock(s.config_mutex);
    return {s.output, s.clock};
}

using Pair = std::pair<std::string_view, const util::json::Value*>;

// Fields named like the fixed keys move to "fields.<key>" so they cannot replace time, level or
// msg. renamed keeps the new key texts alive while pairs point into it.
std::vector<Pair> fieldPairs(const Fields& fields, std::vector<std::string>& renamed) {
    std::vector<Pair> pairs;
    pairs.reserve(fields.size() + 3);
    // Map keys are unique, so at most three can clash, and the reserve rules out reallocation.
    // Growth would move the strings and could leave the views in pairs dangling.
    renamed.reserve(3);
    bool clashed = false;
    for (const auto& [key, value] : fields) {
        if (key == kKeyTime || key == kKeyLevel || key == kKeyMsg) {
            renamed.push_back(std::string(kFieldPrefix) + key);
            pairs.emplace_back(renamed.back(), &value);
            clashed = true;
        } else {
            pairs.emplace_back(key, &value);
        }
    }
    // The map is already sorted, and only a rename breaks the order: a, host, level becomes a,
    // host, fields.level and must be sorted to a, fields.level, host.
    if (clashed) {
        std::sort(pairs.begin(), pairs.end(),
                  [](const Pair& a, const Pair& b) { return a.first < b.first; });
    }
    return pairs;
}

void appendTextValue(std::string& out, std::string_view text) {
    if (NeedsQuoting(text)) {
        util::AppendQuotedText(out, text);
    } else {
        out.append(text);
    }
}

std::string textLine(std::chrono::system_clock::time_point now,
                     Level level,
                     std::string_view msg,
                     const Fields& fields) {
    std::string line;
    line.append(kKeyTime).push_back('=');
    appendTextValue(line, FormatTime(now));
    line.push_back(' ');
    line.append(kKeyLevel).push_back('=');
    appendTextValue(line, LevelName(level));
    // An empty message leaves out msg here, whereas jsonLine writes the key regardless.
    if (!msg.empty()) {
        line.push_back(' ');
        line.append(kKeyMsg).push_back('=');
        appendTextValue(line, msg);
    }
    std::vector<std::string> renamed;
    for (const auto& [key, value] : fieldPairs(fields, renamed)) {
        line.push_back(' ');
        line.append(key).push_back('=');
        if (value->is_string()) {
            appendTextValue(line, value->get_ref<const std::string&>());
        } else {
            appendTextValue(line, ValueText(*value));
        }
    }
    line.push_back('\n');
    return line;
}

void appendJsonValue(std::string& out, const util::json::Value& value) {
    if (value.is_string()) {
        util::json::AppendQuoted(out, value.get_ref<const std::string&>());
        return;
    }
    auto encoded = util::json::Marshal(value);
    if (encoded) {
        out.append(*encoded);
    } else {
        // Keep the line; a value the codec refuses is written as its text.
        util::json::AppendQuoted(out, ValueText(value));
    }
}

std::string jsonLine(std::chrono::system_clock::time_point now,
                     Level level,
                     std::string_view msg,
                     const Fields& fields) {
    // Named locals, because pairs holds only pointers to the values until the line is done.
    const util::json::Value time_value = FormatTime(now);
    const util::json::Value level_value = std::string(LevelName(level));
    const util::json::Value msg_value = std::string(msg);
    std::vector<std::string> renamed;
    auto pairs = fieldPairs(fields, renamed);
    pairs.emplace_back(kKeyTime, &time_value);
    pairs.emplace_back(kKeyLevel, &level_value);
    pairs.emplace_back(kKeyMsg, &msg_value);
    // Puts the fixed keys among the fields: with fields id and zone the line reads id, level, msg,
    // time, zone.
    std::sort(pairs.begin(), pairs.end(),
              [](const Pair& a, const Pair& b) { return a.first < b.first; });

    std::string line;
    line.push_back('{');
    bool first = true;
    for (const auto& [key, value] : pairs) {
        if (!first) {
            line.push_back(',');
        }
        first = false;
        util::json::AppendQuoted(line, key);
        line.push_back(':');
        appendJsonValue(line, *value);
    }
    line.append("}\n");
    return line;
}

}  // namespace

std::string_view LevelName(Level level) {
    const auto index = static_cast<uint32_t>(level);
    // Covers numbers cast to Level from outside the enum, which would read past the table.
    if (index < std::size(kLevelNames)) {
        return kLevelNames[index];
    }
    return "unknown";
}

void SetVersion(std::string version) {
    auto& s = state();
    std::scoped_lock lock(s.config_mutex);
    s.version = std::move(version);
}

std::string Version() {
    auto& s = state();
    std::scoped_lock lock(s.config_mutex);
    return s.version;
}

// Without the upper limit, 4294967296 (2^32) would become 0 and leave only panic lines.
void SetLevel(int64_t level) {
    // Negative numbers wrap to huge ones; numbers beyond 32 bits are held at the top instead of
    // wrapping, so that every number above 6 lets all lines through.
    const uint32_t stored =
        level < 0 || level > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(level);
    // Relaxed order is enough, because no other data is published through this number.
    state().level.store(stored, std::memory_order_relaxed);
}

bool IsLevelEnabled(Level level) {
    return static_cast<uint32_t>(level) <= state().level.load(std::memory_order_relaxed);
}

void SetFormatter(std::string_view format) {
    state().json.store(format == "json", std::memory_order_relaxed);
}

void SetOutput(std::shared_ptr<Writer> writer) {
    if (!writer) {
        writer = StderrWriter();
    }
    auto& s = state();
    std::scoped_lock lock(s.config_mutex);
    // Dropping the last reference destroys the old writer under config_mutex, so a writer's
    // destructor must not log.
    s.output = std::move(writer);
}

// Log calls the clock with no lock held, so it may run on several threads at once and must allow
// for that. An empty function is stored as a null pointer, which Log takes to mean the system
// clock.
void SetClock(ClockFunc clock) {
    std::shared_ptr<const ClockFunc> shared;
    if (clock) {
        shared = std::make_shared<const ClockFunc>(std::move(clock));
    }
    auto& s = state();
    std::scoped_lock lock(s.config_mutex);
    s.clock = std::move(shared);
}

// Copies the slots, lets change edit the copy, then shares it as const; nothing edits slots after
// that, so threads can read them without a lock. The copy includes the fields map, so adding
// several fields in one NewFieldsContext call costs less than adding them singly.
template <class F>
Context Context::with(F&& change) const {
    auto slots = slots_ ? std::make_shared<Slots>(*slots_) : std::make_shared<Slots>();
    change(*slots);
    Context child;
    child.slots_ = std::move(slots);
    return child;
}

Context NewTraceIDContext(const Context& ctx, std::string trace_id) {
    return ctx.with([&](Context::Slots& s) { s.trace_id = std::move(trace_id); });
}

std::string FromTraceIDContext(const Context& ctx) {
    return ctx.slots_ ? ctx.slots_->trace_id : std::string();
}

Context NewUserIDContext(const Context& ctx, std::string user_id) {
    return ctx.with([&](Context::Slots& s) { s.user_id = std::move(user_id); });
}

std::string FromUserIDContext(const Context& ctx) {
    return ctx.slots_ ? ctx.slots_->user_id : std::string();
}

Context NewTagContext(const Context& ctx, std::string tag) {
    return ctx.with([&](Context::Slots& s) { s.tag = std::move(tag); });
}

std::string FromTagContext(const Context& ctx) {
    return ctx.slots_ ? ctx.slots_->tag : std::string();
}

Context NewStackContext(const Context& ctx, kestrune::Error err) {
    return ctx.with([&](Context::Slots& s) { s.stack = std::move(err); });
}

std::optional<kestrune::Error> FromStackContext(const Context& ctx) {
    return ctx.slots_ ? ctx.slots_->stack : std::nullopt;
}

Context NewFieldsContext(const Context& ctx, const Fields& fields) {
    return ctx.with([&](Context::Slots& s) {
        for (const auto& [key, value] : fields) {
            s.fields.insert_or_assign(key, value);
        }
    });
}

Fields FromFieldsContext(const Context& ctx) {
    return ctx.slots_ ? ctx.slots_->fields : Fields();
}

Context NewSpanContext(const Context& ctx, std::shared_ptr<void> span) {
    return ctx.with([&](Context::Slots& s) { s.span = std::move(span); });
}

// The pointer leads into the slots of ctx, so it is valid only while some context that shares them
// lives.
const std::shared_ptr<void>* FromSpanContext(const Context& ctx) {
    return ctx.slots_ && ctx.slots_->span ? &ctx.slots_->span : nullptr;
}

Entry Entry::WithField(std::string key, util::json::Value value) const {
    Entry entry = *this;
    entry.fields_.insert_or_assign(std::move(key), std::move(value));
    return entry;
}

// Redacted here because Log redacts only the message, not the fields.
Entry Entry::WithField(std::string key, const kestrune::Error& err) const {
    return WithField(std::move(key), util::json::Value(util::RedactText(err.Text())));
}

Entry Entry::WithFields(const Fields& fields) const {
    Entry entry = *this;
    for (const auto& [key, value] : fields) {
        entry.fields_.insert_or_assign(key, value);
    }
    return entry;
}

// Panic and fatal write their line like the other levels; nothing here ends the process.
void Entry::Log(Level level, std::string_view msg) const {
    if (!IsLevelEnabled(level)) {
        return;
    }
    auto& s = state();
    auto snap = snapshot();
    const auto now = snap.clock ? (*snap.clock)() : std::chrono::system_clock::now();
    // Messages carry error texts from every layer (peers' answers, URLs): no credential in them
    // reaches the log.
    const std::string shown = util::RedactText(msg);
    const std::string line = s.json.load(std::memory_order_relaxed)
                                 ? jsonLine(now, level, shown, fields_)
                                 : textLine(now, level, shown, fields_);
    // Formatting is done before the lock, so only the write itself is serialised. write_mutex is
    // not recursive, so a writer must not log from inside Write.
    std::scoped_lock lock(s.write_mutex);
    snap.output->Write(line);
}

Entry WithContext(const Context& ctx) {
    Fields fields;
    // emplace keeps the first value for a key, so order decides: with "a" in the tag slot, a
    // context field tag = "b" is dropped, but it shows when the slot is empty.
    fields.emplace("version", Version());
    if (auto trace_id = FromTraceIDContext(ctx); !trace_id.empty()) {
        fields.emplace("trace_id", std::move(trace_id));
    }
    if (auto user_id = FromUserIDContext(ctx); !user_id.empty()) {
        fields.emplace("user_id", std::move(user_id));
    }
    if (auto tag = FromTagContext(ctx); !tag.empty()) {
        fields.emplace("tag", std::move(tag));
    }
    if (auto stack = FromStackContext(ctx)) {
        fields.emplace("stack", util::RedactText(stack->Detailed()));
    }
    // FromFieldsContext returns a copy, so moving its values out leaves the context intact.
    for (auto& [key, value] : FromFieldsContext(ctx)) {
        fields.emplace(key, std::move(value));
    }
    return {ctx, std::move(fields)};
}

}  // namespace kestrune::logger
