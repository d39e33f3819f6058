#pragma once

// The one table of the entity resources. Each row names the entity, its service, its base path,
// the path under which one record is read by id, and its shape:
//   FULL     FindXQuery, FindXById, SaveX, DelXById, UpdateXById, ReplaceXById
//   SETTING  as FULL, but update and replace take no id and address the base path
//   FLOWTASK as FULL without FindXById, which has its own exchange (see Client)
//   BYID     FindXById only
// Expanded with a generator G: G##_QUERY(E, service, base), G##_BYID(E, service, byid),
// G##_SAVE, G##_DEL, G##_UPDATE, G##_REPLACE (E, service, base) and G##_UPDATE_BASE,
// G##_REPLACE_BASE (E, service, base).

#define KESTRUNE_API_ENTITIES(X)                                                  \
    X(Event, "event", "event/event", "event/event", FULL)                         \
    X(Handler, "event", "event/eventHandler", "event/eventHandler", FULL)         \
    X(Model, "core", "core/model", "core/model", FULL)                            \
    X(Node, "core", "core/node", "core/node/_id", FULL)                           \
    X(Setting, "core", "core/setting", "core/setting", SETTING)                   \
    X(Table, "ext", "ext/table", "ext/table", FULL)                               \
    X(User, "core", "core/user", "core/user", FULL)                               \
    X(Gateway, "gateway", "gateway/gateway", "gateway/gateway", FULL)             \
    X(Log, "core", "core/log", "core/log", FULL)                                  \
    X(Flow, "flow", "flow/flow", "flow/flow", FULL)                               \
    X(SystemVariable, "core", "core/systemVariable", "core/systemVariable", FULL) \
    X(Department, "core", "core/department", "core/department", BYID)             \
    X(FlowTask, "flow", "flow/flowTask", "flow/flowTask", FLOWTASK)

// clang-format off
#define KESTRUNE_API_SHAPE_FULL(G, E, service, base, byid) \
    G##_QUERY(E, service, base)                            \
    G##_BYID(E, service, byid)                             \
    G##_SAVE(E, service, base)                             \
    G##_DEL(E, service, base)                              \
    G##_UPDATE(E, service, base)                           \
    G##_REPLACE(E, service, base)

#define KESTRUNE_API_SHAPE_SETTING(G, E, service, base, byid) \
    G##_QUERY(E, service, base)                               \
    G##_BYID(E, service, byid)                                \
    G##_SAVE(E, service, base)                                \
    G##_DEL(E, service, base)                                 \
    G##_UPDATE_BASE(E, service, base)                         \
    G##_REPLACE_BASE(E, service, base)

#define KESTRUNE_API_SHAPE_FLOWTASK(G, E, service, base, byid) \
    G##_QUERY(E, service, base)                                \
    G##_SAVE(E, service, base)                                 \
    G##_DEL(E, service, base)                                  \
    G##_UPDATE(E, service, base)                               \
    G##_REPLACE(E, service, base)
// clang-format on

#define KESTRUNE_API_SHAPE_BYID(G, E, service, base, byid) G##_BYID(E, service, byid)

// Expands every row of the table with generator G.
#define KESTRUNE_API_EXPAND_ROW(G, E, service, base, byid, shape) \
    KESTRUNE_API_SHAPE_##shape(G, E, service, base, byid)
