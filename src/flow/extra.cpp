/*
 * FindExtra turns one "#$" path into a value, either from the clock or by a read through the API
 * client. The time case returns first and needs no project; the other cases take the project id
 * from the variables document and send it as a header. A system variable is queried by its uid,
 * while another marker leads to an id and a table name in the same document, which pick the record
 * to fetch. Fetched data is written back to JSON text so that Get can pick the member out of it.
 */
#include "flow/extra.h"

#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "api/query_option.h"
#include "flow/step.h"
#include "trace/trace.h"

namespace kestrune::flow {
namespace {

constexpr std::string_view kMsgTimeFormat = "系统时间变量格式不正确";
constexpr std::string_view kMsgPathFormat = "变量[{}]配置格式不正确";
constexpr std::string_view kMsgNoProject = "项目ID变量为空";
constexpr std::string_view kMsgSysVarQuery = "项目[{}]查询系统变量[{}]错误,{}";
constexpr std::string_view kMsgSysVarNotFound = "项目[{}]系统变量[{}]未找到";
constexpr std::string_view kMsgSysVarEncode = "项目[{}]系统变量[{}]值转字节错误,{}";
constexpr std::string_view kMsgNoId = "项目[{}]变量[{}]ID变量为空";
constexpr std::string_view kMsgNoTable = "项目[{}]变量[{}]表名变量为空";
constexpr std::string_view kMsgNodeRead = "项目[{}]变量[{}]查询资产错误,{}";
constexpr std::string_view kMsgUserRead = "项目[{}]变量[{}]查询用户错误,{}";
constexpr std::string_view kMsgModelRead = "项目[{}]变量[{}]查询模型错误,{}";
constexpr std::string_view kMsgDepartmentRead = "项目[{}]变量[{}]查询部门错误,{}";
constexpr std::string_view kMsgRecordEncode = "项目[{}]变量[{}]查询数据转字节错误,{}";
constexpr std::string_view kMsgNoMember = "项目[{}]变量[{}]变量不存在";

constexpr std::string_view kTimeMarker = "#$time";
constexpr std::string_view kSystemVariableMarker = "#$systemVariable";
constexpr std::string_view kMarker = "#$";
constexpr std::string_view kProjectHeader = "x-request-project";

// The format arrives as a run-time string_view, so fmt cannot check it at compile time: a message
// with more {} than arguments passed makes fmt throw format_error when the error is built.
template <class... Args>
tl::unexpected<Error> failf(std::string_view format, const Args&... args) {
    return Fail(fmt::format(fmt::runtime(format), args...));
}

// Gives at least one piece, so pieces[0] exists even for an empty string; neighbouring separators
// give empty pieces, as "a..b" gives "a", "" and "b".
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = s.find(sep); i != std::string_view::npos; i = s.find(sep, start)) {
        out.push_back(s.substr(start, i - start));
        start = i + 1;
    }
    out.push_back(s.substr(start));
    return out;
}

// Joins the half-open range [from, to) with dots: for the pieces dev, #$node and name, the range 0
// to 2 gives "dev.#$node".
std::string join(const std::vector<std::string_view>& pieces, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) {
        if (i > from) {
            out.push_back('.');
        }
        out.append(pieces[i]);
    }
    return out;
}

Result<Lookup> currentTime(std::string_view path, const WallClock& now) {
    auto pieces = split(path, ',');
    // The caller tested only the prefix, so a path such as "#$timer" gets this far and is refused
    // here.
    if (pieces[0] != kTimeMarker) {
        return Fail(std::string(kMsgTimeFormat));
    }
    std::time_t t = std::chrono::system_clock::to_time_t(now());
    std::tm local{};
    localtime_r(&t, &local);
    std::string text =
        fmt::format("{:04d}-{:02d}-{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    // Only an exact "date" after the comma drops the time of day; a missing or different second
    // piece keeps it.
    if (pieces.size() < 2 || pieces[1] != "date") {
        text += fmt::format(" {:02d}:{:02d}:{:02d}", local.tm_hour, local.tm_min, local.tm_sec);
    }
    return Lookup::String(text);
}

Result<Lookup> systemVariable(api::Client& client,
                              api::Headers& headers,
                              const std::string& project,
                              std::string_view path,
                              std::string_view uid) {
    api::QueryOption option;
    option.Filter = {{"uid", std::string(uid)}};
    option.Project = {{"uid", 1}, {"type", 1}, {"value", 1}};
    util::json::Value answer;
    auto read = client.FindSystemVariableQuery(headers, util::json::Encode(option), &answer);
    if (!read) {
        return failf(kMsgSysVarQuery, project, path, read.error().Text());
    }
    std::vector<SystemVariable> list;
    auto decoded = util::json::Decode(answer, list);
    if (!decoded) {
        return failf(kMsgSysVarQuery, project, path, decoded.error().Text());
    }
    if (list.empty()) {
        return failf(kMsgSysVarNotFound, project, uid);
    }
    // The record is written out as JSON again because Get works on text; only the first match is
    // used.
    auto text = util::json::Marshal(list.front());
    if (!text) {
        return failf(kMsgSysVarEncode, project, path, text.error().Text());
    }
    return Get(*text, "value");
}

}  // namespace

Result<Lookup> FindExtra(const logger::Context& ctx,
                         api::Client& client,
                         std::string_view path,
                         std::string_view variables) {
    return FindExtra(ctx, client, path, variables, [] { return std::chrono::system_clock::now(); });
}

Result<Lookup> FindExtra(const logger::Context& /*ctx*/,
                         api::Client& client,
                         std::string_view path,
                         std::string_view variables,
                         const WallClock& now) {
    if (path.substr(0, kTimeMarker.size()) == kTimeMarker) {
        return currentTime(path, now);
    }
    auto pieces = split(path, '.');
    // marker is the index of the first piece that starts with "#$": dev.#$node.name gives 1.
    // Without such a piece it stays 0, so the first piece is taken as the base.
    size_t marker = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].substr(0, kMarker.size()) == kMarker) {
            marker = i;
            break;
        }
    }
    // A marker needs a piece after it; this check is what makes pieces[marker + 1] valid below.
    if (marker + 1 == pieces.size()) {
        return failf(kMsgPathFormat, path);
    }
    std::string project = Get(variables, "#project").Text();
    if (project.empty()) {
        return Fail(std::string(kMsgNoProject));
    }
    AtStep(Step::kLookup);
    trace::ChildScope span("lookup");
    api::Headers headers{{std::string(kProjectHeader), project}};
    if (pieces[marker] == kSystemVariableMarker) {
        return systemVariable(client, headers, project, path, pieces[marker + 1]);
    }

    std::string base = join(pieces, 0, marker + 1);
    Lookup id = Get(variables, base + ".id");
    std::string id_text = id.Text();
    if (id_text.empty()) {
        return failf(kMsgNoId, project, path);
    }
    std::string table = Get(variables, base + "._tableName").Text();
    if (table.empty()) {
        return failf(kMsgNoTable, project, path);
    }

    util::json::Value record = util::json::Value::object();
    // A table name outside the four below leaves read successful and record an empty object, so
    // the call ends at the Exists check with the "no such variable" message.
    Result<void> read;
    std::string_view read_failed;
    if (table == "node") {
        // The stored id already is the answer for a node's uid, so no request is made.
        if (pieces[marker + 1] == "uid") {
            return id;
        }
        read = client.FindNodeById(headers, id_text, &record);
        read_failed = kMsgNodeRead;
    } else if (table == "user") {
        read = client.FindUserById(headers, id_text, &record);
        read_failed = kMsgUserRead;
    } else if (table == "model") {
        read = client.FindModelById(headers, id_text, &record);
        read_failed = kMsgModelRead;
    } else if (table == "department") {
        read = client.FindDepartmentById(headers, id_text, &record);
        read_failed = kMsgDepartmentRead;
    }
    if (!read) {
        return failf(read_failed, project, path, read.error().Text());
    }
    auto text = util::json::Marshal(record);
    if (!text) {
        return failf(kMsgRecordEncode, project, path, text.error().Text());
    }
    // Everything after the marker is the member path, so dev.#$user.a.b looks up "a.b" in the
    // record.
    Lookup found = Get(*text, join(pieces, marker + 1, pieces.size()));
    if (!found.Exists()) {
        return failf(kMsgNoMember, project, path);
    }
    return found;
}

}  // namespace kestrune::flow
