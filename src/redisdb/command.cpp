/*
 * Builds argument lists for commands and turns raw replies into typed results, for both direct
 * calls and pipelines. The converters share one pattern: an incoming error passes through, a
 * kError reply becomes an error, and a kind that does not fit the target type is reported as
 * unexpected. They differ in how they treat nil, which is an error, false or an ordinary value
 * depending on the result type. UnpackTx() works one level above them and maps the replies of a
 * transaction back onto the commands that were queued in it.
 */
#include "redisdb/command.h"

#include <string_view>
#include <utility>

namespace kestrune::redisdb {

namespace {

constexpr std::string_view kMsgUnexpected = "redis: unexpected reply type";
constexpr std::string_view kMsgTxFailed = "redis: transaction failed";

// PX when the expiration is not a whole number of seconds, else EX.
void appendExpiration(Args& args, std::chrono::milliseconds expiration) {
    using std::chrono::seconds;
    // 1500 ms gives PX 1500, since EX would cut it to 1 second; 2000 ms gives EX 2.
    if (expiration < seconds(1) || expiration % seconds(1) != std::chrono::milliseconds(0)) {
        args.emplace_back("PX");
        args.push_back(std::to_string(expiration.count()));
        return;
    }
    args.emplace_back("EX");
    args.push_back(std::to_string(std::chrono::duration_cast<seconds>(expiration).count()));
}

// Appends the numeric value of the kind, which follows the order of the enum: an unexpected array
// ends in "4".
tl::unexpected<Error> unexpected(const Reply& reply) {
    return Fail(std::string(kMsgUnexpected) + " " + std::to_string(static_cast<int>(reply.kind)));
}

}  // namespace

Args SetArgs(const std::string& key,
             const std::string& value,
             std::chrono::milliseconds expiration) {
    Args args{"SET", key, value};
    // An expiration of 0 adds no option, and a plain SET in Redis also clears any time to live the
    // key had.
    if (expiration > std::chrono::milliseconds(0)) {
        appendExpiration(args, expiration);
    } else if (expiration == kKeepTTL) {
        args.emplace_back("KEEPTTL");
    }
    return args;
}

Args SetNXArgs(const std::string& key,
               const std::string& value,
               std::chrono::milliseconds expiration) {
    // Only the case without expiration can use SETNX, which takes no options. A 30 second
    // expiration gives SET key value EX 30 NX, which sets value and expiry in one atomic step.
    if (expiration == std::chrono::milliseconds(0)) {
        return {"SETNX", key, value};
    }
    Args args{"SET", key, value};
    if (expiration == kKeepTTL) {
        args.emplace_back("KEEPTTL");
    } else {
        appendExpiration(args, expiration);
    }
    args.emplace_back("NX");
    return args;
}

Args KeyAndList(std::string command, const std::string& key, const std::vector<std::string>& list) {
    Args args{std::move(command), key};
    args.insert(args.end(), list.begin(), list.end());
    return args;
}

// Fields and values alternate after the key, in the given order: two pairs under HSET make six
// arguments.
Args KeyAndPairs(std::string command, const std::string& key, const FieldValues& values) {
    Args args{std::move(command), key};
    args.reserve(2 + values.size() * 2);
    for (const auto& [field, value] : values) {
        args.push_back(field);
        args.push_back(value);
    }
    return args;
}

Result<std::string> ToString(Result<Reply> reply) {
    if (!reply) {
        return Fail(reply.error());
    }
    switch (reply->kind) {
        case Reply::Kind::kString:
        case Reply::Kind::kStatus:
            return std::move(reply->str);
        case Reply::Kind::kNil:
            // Nil becomes the recognisable NilError(), so callers can tell a missing key from an
            // empty string with IsNil().
            return Fail(NilError());
        case Reply::Kind::kError:
            return Fail(std::move(reply->str));
        default:
            return unexpected(*reply);
    }
}

Result<int64_t> ToInt(Result<Reply> reply) {
    if (!reply) {
        return Fail(reply.error());
    }
    switch (reply->kind) {
        case Reply::Kind::kInteger:
            return reply->integer;
        case Reply::Kind::kNil:
            return Fail(NilError());
        case Reply::Kind::kError:
            return Fail(std::move(reply->str));
        default:
            return unexpected(*reply);
    }
}

// Covers the three ways Redis answers yes or no: 1 or 0 from SETNX and HSETNX, OK from HMSET and
// SET, and nil from a SET ... NX that did not apply.
Result<bool> ToBool(Result<Reply> reply) {
    if (!reply) {
        return Fail(reply.error());
    }
    switch (reply->kind) {
        case Reply::Kind::kInteger:
            return reply->integer == 1;
        case Reply::Kind::kStatus:
            return reply->str == "OK";
        case Reply::Kind::kNil:
            return false;
        case Reply::Kind::kError:
            return Fail(std::move(reply->str));
        default:
            return unexpected(*reply);
    }
}

Result<std::map<std::string, std::string>> ToStringMap(Result<Reply> reply) {
    if (!reply) {
        return Fail(reply.error());
    }
    if (reply->kind == Reply::Kind::kError) {
        return Fail(std::move(reply->str));
    }
    // The array must hold field, value, field, value; an odd length would leave a field without
    // its value and is rejected. An empty array passes and gives an empty map.
    if (reply->kind != Reply::Kind::kArray || reply->elements.size() % 2 != 0) {
        return unexpected(*reply);
    }
    std::map<std::string, std::string> out;
    for (size_t i = 0; i + 1 < reply->elements.size(); i += 2) {
        out[std::move(reply->elements[i].str)] = std::move(reply->elements[i + 1].str);
    }
    return out;
}

Result<std::vector<std::optional<std::string>>> ToOptionalList(Result<Reply> reply) {
    if (!reply) {
        return Fail(reply.error());
    }
    if (reply->kind == Reply::Kind::kError) {
        return Fail(std::move(reply->str));
    }
    if (reply->kind != Reply::Kind::kArray) {
        return unexpected(*reply);
    }
    std::vector<std::optional<std::string>> out;
    out.reserve(reply->elements.size());
    for (auto& element : reply->elements) {
        // Positions are kept, so entry i belongs to the i-th requested field: a missing field is
        // nullopt, a field holding an empty string is "".
        if (element.kind == Reply::Kind::kNil) {
            out.emplace_back(std::nullopt);
        } else {
            out.emplace_back(std::move(element.str));
        }
    }
    return out;
}

// Nil is left as a value; only an error reply, such as one found inside an EXEC array, is turned
// into an error.
Result<Reply> ToReply(Result<Reply> reply) {
    if (reply && reply->kind == Reply::Kind::kError) {
        return Fail(std::move(reply->str));
    }
    return reply;
}

std::vector<Result<Reply>> UnpackTx(std::vector<Result<Reply>> replies, size_t count) {
    std::vector<Result<Reply>> out;
    out.reserve(count);
    // Two commands need four replies: MULTI, two queueing answers and EXEC. With any other number
    // the positions cannot be matched, so every command gets an error.
    if (replies.size() != count + 2) {
        out.assign(count, Fail(std::string(kMsgUnexpected)));
        return out;
    }
    // Without a successful MULTI there is no transaction, so its error stands for every command.
    if (!replies.front()) {
        out.assign(count, replies.front());
        return out;
    }
    auto& exec = replies.back();
    if (exec && exec->kind == Reply::Kind::kArray) {
        size_t next = 0;
        for (size_t i = 0; i < count; ++i) {
            // A command refused while queueing has no element in the EXEC array, so next advances
            // only for accepted ones. If the second of three was refused, elements 0 and 1 go to
            // the first and third commands.
            if (!replies[i + 1]) {
                out.push_back(replies[i + 1]);
            } else if (next < exec->elements.size()) {
                out.push_back(ToReply(std::move(exec->elements[next++])));
            } else {
                out.emplace_back(Fail(std::string(kMsgUnexpected)));
            }
        }
        return out;
    }
    // EXEC without an array means no results: either its own error, or a reply such as nil, which
    // Redis sends when a watched key changed.
    Error exec_error = exec ? Error(std::string(kMsgTxFailed)) : exec.error();
    for (size_t i = 0; i < count; ++i) {
        // A command's own queueing error is more specific and is kept. The others have only a
        // queueing acknowledgement, which is not a result, so they get the EXEC error.
        out.push_back(replies[i + 1] ? Result<Reply>(Fail(exec_error)) : replies[i + 1]);
    }
    return out;
}

}  // namespace kestrune::redisdb
