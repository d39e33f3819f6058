#pragma once

// The platform's shared configuration records. Plain data: the loader fills them (keys matched to
// field names without regard to letter case) and they are read-only afterwards. No field carries a
// default; consumers apply their own.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace kestrune::config {

// An absent list stays distinct from an empty one (printed as null).
using StringList = std::optional<std::vector<std::string>>;

struct LogHook : std::string {
    using std::string::string;
    bool IsGorm() const;
    bool IsMongo() const;
};

struct HTTP {
    std::string Host;
    int64_t Port = 0;
    std::string CertFile;
    std::string KeyFile;
    int64_t ShutdownTimeout = 0;
    int64_t MaxContentLength = 0;
    int64_t MaxLoggerLength = 0;  // platform default 4096 is the consumer's to apply
    // Server limits; 0 takes the server's default (seconds / bytes / connections).
    int64_t ReadHeaderTimeout = 0;
    int64_t ReadTimeout = 0;
    int64_t IdleTimeout = 0;
    int64_t MaxHeaderBytes = 0;
    int64_t MaxConnections = 0;
};

struct Log {
    int64_t Level = 0;
    std::string Format;
    std::string Output;
    std::string OutputFile;
    int64_t MaxAge = 0;
    int64_t RotationTime = 0;
    int64_t RotationSize = 0;
    uint64_t RotationCount = 0;
    bool EnableHook = false;
    StringList HookLevels;
    LogHook Hook;
    int64_t HookMaxThread = 0;
    int64_t HookMaxBuffer = 0;
};

struct Root {
    std::string UserName;
};

struct JWTAuth {
    bool Enable = false;
    std::string SigningMethod;
    std::string SigningKey;
    int64_t Expired = 0;
    std::string Store;
    std::string FilePath;
    int64_t RedisDB = 0;
    std::string RedisPrefix;
};

struct Captcha {
    std::string Store;
    int64_t Length = 0;
    int64_t Width = 0;
    int64_t Height = 0;
    int64_t RedisDB = 0;
    std::string RedisPrefix;
};

struct RateLimiter {
    bool Enable = false;
    int64_t Count = 0;
    int64_t RedisDB = 0;
};

struct CORS {
    bool Enable = false;
    StringList AllowOrigins;
    StringList AllowMethods;
    StringList AllowHeaders;
    bool AllowCredentials = false;
    int64_t MaxAge = 0;
};

struct GZIP {
    bool Enable = false;
    StringList ExcludedExtentions;
    StringList ExcludedPaths;
};

struct Redis {
    std::string Type;
    StringList Addrs;
    std::string Password;
    int64_t PoolSize = 0;
};

struct Mongo {
    std::string Addr;
    std::string DBName;
    uint64_t PoolSize = 0;
    uint16_t HeartbeatInterval = 0;
    uint16_t MaxConnIdleTime = 0;
};

struct Influx {
    std::string Protocol;
    std::string Addr;
    std::string Username;
    std::string Password;
    std::optional<int64_t> Timeout;
};

struct Influx2 {
    std::string Addr;
    std::string Token;
    std::string Org;
    std::string Bucket;
    std::string Username;
    std::string Password;
    std::optional<uint64_t> Timeout;
    std::optional<bool> UseGZip;
    std::optional<uint64_t> LogLevel;
    std::optional<uint64_t> MaxRetries;
    std::optional<uint64_t> MaxIdleConns;
    std::optional<uint64_t> MaxIdleConnsPerHost;
    std::optional<uint64_t> IdleConnTimeout;
    std::optional<uint64_t> DialTimeout;
    std::optional<uint64_t> TLSHandshakeTimeout;
};

struct Taos {
    std::string Addr;
    int64_t MaxConn = 0;
};

struct TSDB {
    std::string DBType;
    std::string DBName;
    int64_t Timeout = 0;
    config::Influx Influx;
    config::Influx2 Influx2;
    config::Taos Taos;
};

struct MySQL {
    std::string Host;
    int64_t Port = 0;
    std::string User;
    std::string Password;
    std::string DBName;
    std::string Parameters;

    // user:password@tcp(host:port)/dbname?parameters, fields inserted unescaped.
    std::string DSN() const;
};

struct Postgres {
    std::string Host;
    int64_t Port = 0;
    std::string User;
    std::string Password;
    std::string DBName;
    std::string SSLMode;

    std::string DSN() const;
};

struct Sqlite3 {
    std::string Path;

    std::string DSN() const;
};

struct Gorm {
    bool Debug = false;
    std::string DBType;
    int64_t MaxLifetime = 0;
    int64_t MaxOpenConns = 0;
    int64_t MaxIdleConns = 0;
    std::string TablePrefix;
    bool EnableAutoMigrate = false;
    config::MySQL MySQL;
    config::Postgres Postgres;
    config::Sqlite3 Sqlite3;
};

struct MQ {
    std::string MQType;
    std::string TopicPrefix;
};

struct MQTT {
    std::string Host;
    int64_t Port = 0;
    std::string Username;
    std::string Password;

    // tcp://host:port; the credentials travel separately.
    std::string DNS() const;
};

struct RabbitMQ {
    std::string Host;
    int64_t Port = 0;
    std::string Username;
    std::string Password;
    std::string VHost;
    std::string Exchange;
    std::string Queue;

    // amqp://user:password@host:port/vhost, fields inserted unescaped.
    std::string DNS() const;
};

struct ApiGateway {
    std::string Host;
    int64_t Port = 0;
    std::string AppKey;
    std::string AppSecret;
};

struct Zeebe {
    std::string GatewayAddress;
    bool UsePlaintextConnection = false;
    // Jobs activated and not yet finished, and jobs in progress at once; absent: 32 and 4.
    std::optional<int64_t> MaxJobsActive = std::nullopt;
    std::optional<int64_t> Concurrency = std::nullopt;
    // Brace-initialised records need not name the members below (hence "= {}").
    // PEM root certificates for the TLS connection instead of the system's.
    std::string CaCertificatePath = {};
    // OAuth 2.0 client credentials: with ClientId set, every call carries a bearer token from
    // AuthorizationServerURL (ClientSecret and AuthorizationServerURL then required).
    std::string ClientId = {};
    std::string ClientSecret = {};
    std::string AuthorizationServerURL = {};
    std::string TokenAudience = {};
    std::string TokenScope = {};  // empty: not sent
    std::string WorkerName = {};  // empty: "default"
    StringList TenantIds = {};    // absent or empty: not sent (the default tenant)
    // Also take jobs pushed by the gateway (StreamActivatedJobs), polling kept as a back-stop.
    bool StreamEnabled = false;
    // Longest failure or error message sent to the gateway, in bytes; absent: 16384.
    std::optional<int64_t> MaxMessageLength = std::nullopt;
    // Milliseconds before a failed job with retries left is handed out again; 0: at once.
    int64_t RetryBackOff = 0;
    // Complete jobs with the result alone instead of all their variables plus the result.
    bool CompleteWithResultOnly = false;
    // Threads for the templates of jobs that read the platform or Redis, apart from the CPU
    // threads; absent: 16.
    std::optional<int64_t> LookupThreads = std::nullopt;
    // Largest gRPC message the client takes from the gateway, in bytes; absent: 16 MiB.
    std::optional<int64_t> MaxReceiveMessageSize = std::nullopt;
};

struct Minio {
    std::string Endpoint;
    std::string AccessKeyID;
    std::string SecretAccessKey;
    bool UseSSl = false;
    int64_t ExpireIn = 0;
};

struct SpeechSynthesis {
    std::string Host;
};

// The full platform record; each service embeds only the parts it needs.
struct Config {
    std::string RunMode;
    bool Swagger = false;
    bool PrintConfig = false;
    config::HTTP HTTP;
    config::Log Log;
    config::Root Root;
    config::JWTAuth JWTAuth;
    config::Captcha Captcha;
    config::RateLimiter RateLimiter;
    config::CORS CORS;
    config::GZIP GZIP;
    config::Redis Redis;
    config::Mongo Mongo;
    config::TSDB TSDB;
    config::Gorm Gorm;
    config::MySQL MySQL;
    config::Postgres Postgres;
    config::Sqlite3 Sqlite3;
    config::MQ MQ;
    config::MQTT MQTT;
    config::RabbitMQ RabbitMQ;
    config::ApiGateway ApiGateway;
    config::Zeebe Zeebe;
    config::Minio Minio;
    config::SpeechSynthesis SpeechSynthesis;

    // Exactly "debug"; an empty RunMode is not debug here.
    bool IsDebugMode() const;
};

// Outbound webhook calls (jobs and the test endpoint).
// How a credential profile authenticates. Each secret has a ...File sibling naming a file that
// holds it (read at start-up, one trailing line break dropped).
struct WebhookAuth {
    std::string Type;  // basic | bearer | apikey | oauth2
    std::string Username;
    std::string Password;
    std::string PasswordFile;
    std::string Token;
    std::string TokenFile;
    std::string Name;  // the API key's header or query parameter
    std::string In;    // header | query
    std::string Value;
    std::string ValueFile;
    std::string TokenURL;
    std::string ClientId;
    std::string ClientSecret;
    std::string ClientSecretFile;
    std::string Scope;
    std::string Audience;
    std::string ClientAuth;  // body (empty) | basic
};

// Named credentials a description refers to with its profile member; only ever sent to Hosts.
struct WebhookProfile {
    StringList Hosts;  // "host", "host:port", "*.domain", "*.domain:port"
    WebhookAuth Auth;
    std::string ClientCertificate;  // PEM, for mutual TLS
    std::string ClientKey;
    std::string CaCertificate;  // PEM; replaces the system's trust for these hosts
};

struct Webhook {
    int64_t MaxAnswerLength = 0;  // bytes after decompression; 0: 32 MiB
    StringList DenyNetworks;      // CIDR ranges the calls may not connect to
    StringList AllowNetworks;     // CIDR ranges they may; see the README for how the two combine
    std::map<std::string, WebhookProfile> Profiles;
};

}  // namespace kestrune::config

namespace kestrune::util::json {

template <>
struct Fields<config::HTTP> {
    static constexpr std::string_view kName = "HTTP";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Host", r.Host);
        v("Port", r.Port);
        v("CertFile", r.CertFile);
        v("KeyFile", r.KeyFile);
        v("ShutdownTimeout", r.ShutdownTimeout);
        v("MaxContentLength", r.MaxContentLength);
        v("MaxLoggerLength", r.MaxLoggerLength);
        v("ReadHeaderTimeout", r.ReadHeaderTimeout);
        v("ReadTimeout", r.ReadTimeout);
        v("IdleTimeout", r.IdleTimeout);
        v("MaxHeaderBytes", r.MaxHeaderBytes);
        v("MaxConnections", r.MaxConnections);
    }
};

template <>
struct Fields<config::Log> {
    static constexpr std::string_view kName = "Log";
    // The hook travels as plain text.
    static std::string& text(config::LogHook& h) { return h; }
    static const std::string& text(const config::LogHook& h) { return h; }
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Level", r.Level);
        v("Format", r.Format);
        v("Output", r.Output);
        v("OutputFile", r.OutputFile);
        v("MaxAge", r.MaxAge);
        v("RotationTime", r.RotationTime);
        v("RotationSize", r.RotationSize);
        v("RotationCount", r.RotationCount);
        v("EnableHook", r.EnableHook);
        v("HookLevels", r.HookLevels);
        v("Hook", text(r.Hook));
        v("HookMaxThread", r.HookMaxThread);
        v("HookMaxBuffer", r.HookMaxBuffer);
    }
};

template <>
struct Fields<config::Root> {
    static constexpr std::string_view kName = "Root";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("UserName", r.UserName);
    }
};

template <>
struct Fields<config::JWTAuth> {
    static constexpr std::string_view kName = "JWTAuth";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Enable", r.Enable);
        v("SigningMethod", r.SigningMethod);
        v("SigningKey", r.SigningKey);
        v("Expired", r.Expired);
        v("Store", r.Store);
        v("FilePath", r.FilePath);
        v("RedisDB", r.RedisDB);
        v("RedisPrefix", r.RedisPrefix);
    }
};

template <>
struct Fields<config::Captcha> {
    static constexpr std::string_view kName = "Captcha";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Store", r.Store);
        v("Length", r.Length);
        v("Width", r.Width);
        v("Height", r.Height);
        v("RedisDB", r.RedisDB);
        v("RedisPrefix", r.RedisPrefix);
    }
};

template <>
struct Fields<config::RateLimiter> {
    static constexpr std::string_view kName = "RateLimiter";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Enable", r.Enable);
        v("Count", r.Count);
        v("RedisDB", r.RedisDB);
    }
};

template <>
struct Fields<config::CORS> {
    static constexpr std::string_view kName = "CORS";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Enable", r.Enable);
        v("AllowOrigins", r.AllowOrigins);
        v("AllowMethods", r.AllowMethods);
        v("AllowHeaders", r.AllowHeaders);
        v("AllowCredentials", r.AllowCredentials);
        v("MaxAge", r.MaxAge);
    }
};

template <>
struct Fields<config::GZIP> {
    static constexpr std::string_view kName = "GZIP";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Enable", r.Enable);
        v("ExcludedExtentions", r.ExcludedExtentions);
        v("ExcludedPaths", r.ExcludedPaths);
    }
};

template <>
struct Fields<config::Redis> {
    static constexpr std::string_view kName = "Redis";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Type", r.Type);
        v("Addrs", r.Addrs);
        v("Password", r.Password);
        v("PoolSize", r.PoolSize);
    }
};

template <>
struct Fields<config::Mongo> {
    static constexpr std::string_view kName = "Mongo";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Addr", r.Addr);
        v("DBName", r.DBName);
        v("PoolSize", r.PoolSize);
        v("HeartbeatInterval", r.HeartbeatInterval);
        v("MaxConnIdleTime", r.MaxConnIdleTime);
    }
};

template <>
struct Fields<config::Influx> {
    static constexpr std::string_view kName = "Influx";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Protocol", r.Protocol);
        v("Addr", r.Addr);
        v("Username", r.Username);
        v("Password", r.Password);
        v("Timeout", r.Timeout);
    }
};

template <>
struct Fields<config::Influx2> {
    static constexpr std::string_view kName = "Influx2";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Addr", r.Addr);
        v("Token", r.Token);
        v("Org", r.Org);
        v("Bucket", r.Bucket);
        v("Username", r.Username);
        v("Password", r.Password);
        v("Timeout", r.Timeout);
        v("UseGZip", r.UseGZip);
        v("LogLevel", r.LogLevel);
        v("MaxRetries", r.MaxRetries);
        v("MaxIdleConns", r.MaxIdleConns);
        v("MaxIdleConnsPerHost", r.MaxIdleConnsPerHost);
        v("IdleConnTimeout", r.IdleConnTimeout);
        v("DialTimeout", r.DialTimeout);
        v("TLSHandshakeTimeout", r.TLSHandshakeTimeout);
    }
};

template <>
struct Fields<config::Taos> {
    static constexpr std::string_view kName = "Taos";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Addr", r.Addr);
        v("MaxConn", r.MaxConn);
    }
};

template <>
struct Fields<config::TSDB> {
    static constexpr std::string_view kName = "TSDB";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("DBType", r.DBType);
        v("DBName", r.DBName);
        v("Timeout", r.Timeout);
        v("Influx", r.Influx);
        v("Influx2", r.Influx2);
        v("Taos", r.Taos);
    }
};

template <>
struct Fields<config::MySQL> {
    static constexpr std::string_view kName = "MySQL";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Host", r.Host);
        v("Port", r.Port);
        v("User", r.User);
        v("Password", r.Password);
        v("DBName", r.DBName);
        v("Parameters", r.Parameters);
    }
};

template <>
struct Fields<config::Postgres> {
    static constexpr std::string_view kName = "Postgres";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Host", r.Host);
        v("Port", r.Port);
        v("User", r.User);
        v("Password", r.Password);
        v("DBName", r.DBName);
        v("SSLMode", r.SSLMode);
    }
};

template <>
struct Fields<config::Sqlite3> {
    static constexpr std::string_view kName = "Sqlite3";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Path", r.Path);
    }
};

template <>
struct Fields<config::Gorm> {
    static constexpr std::string_view kName = "Gorm";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Debug", r.Debug);
        v("DBType", r.DBType);
        v("MaxLifetime", r.MaxLifetime);
        v("MaxOpenConns", r.MaxOpenConns);
        v("MaxIdleConns", r.MaxIdleConns);
        v("TablePrefix", r.TablePrefix);
        v("EnableAutoMigrate", r.EnableAutoMigrate);
        v("MySQL", r.MySQL);
        v("Postgres", r.Postgres);
        v("Sqlite3", r.Sqlite3);
    }
};

template <>
struct Fields<config::MQ> {
    static constexpr std::string_view kName = "MQ";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("MQType", r.MQType);
        v("TopicPrefix", r.TopicPrefix);
    }
};

template <>
struct Fields<config::MQTT> {
    static constexpr std::string_view kName = "MQTT";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Host", r.Host);
        v("Port", r.Port);
        v("Username", r.Username);
        v("Password", r.Password);
    }
};

template <>
struct Fields<config::RabbitMQ> {
    static constexpr std::string_view kName = "RabbitMQ";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Host", r.Host);
        v("Port", r.Port);
        v("Username", r.Username);
        v("Password", r.Password);
        v("VHost", r.VHost);
        v("Exchange", r.Exchange);
        v("Queue", r.Queue);
    }
};

template <>
struct Fields<config::ApiGateway> {
    static constexpr std::string_view kName = "ApiGateway";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Host", r.Host);
        v("Port", r.Port);
        v("AppKey", r.AppKey);
        v("AppSecret", r.AppSecret);
    }
};

template <>
struct Fields<config::Zeebe> {
    static constexpr std::string_view kName = "Zeebe";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("GatewayAddress", r.GatewayAddress);
        v("UsePlaintextConnection", r.UsePlaintextConnection);
        v("MaxJobsActive", r.MaxJobsActive);
        v("Concurrency", r.Concurrency);
        v("CaCertificatePath", r.CaCertificatePath);
        v("ClientId", r.ClientId);
        v("ClientSecret", r.ClientSecret);
        v("AuthorizationServerURL", r.AuthorizationServerURL);
        v("TokenAudience", r.TokenAudience);
        v("TokenScope", r.TokenScope);
        v("WorkerName", r.WorkerName);
        v("TenantIds", r.TenantIds);
        v("StreamEnabled", r.StreamEnabled);
        v("MaxMessageLength", r.MaxMessageLength);
        v("RetryBackOff", r.RetryBackOff);
        v("CompleteWithResultOnly", r.CompleteWithResultOnly);
        v("LookupThreads", r.LookupThreads);
        v("MaxReceiveMessageSize", r.MaxReceiveMessageSize);
    }
};

template <>
struct Fields<config::Minio> {
    static constexpr std::string_view kName = "Minio";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Endpoint", r.Endpoint);
        v("AccessKeyID", r.AccessKeyID);
        v("SecretAccessKey", r.SecretAccessKey);
        v("UseSSl", r.UseSSl);
        v("ExpireIn", r.ExpireIn);
    }
};

template <>
struct Fields<config::SpeechSynthesis> {
    static constexpr std::string_view kName = "SpeechSynthesis";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Host", r.Host);
    }
};

template <>
struct Fields<config::Config> {
    static constexpr std::string_view kName = "Config";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("RunMode", r.RunMode);
        v("Swagger", r.Swagger);
        v("PrintConfig", r.PrintConfig);
        v("HTTP", r.HTTP);
        v("Log", r.Log);
        v("Root", r.Root);
        v("JWTAuth", r.JWTAuth);
        v("Captcha", r.Captcha);
        v("RateLimiter", r.RateLimiter);
        v("CORS", r.CORS);
        v("GZIP", r.GZIP);
        v("Redis", r.Redis);
        v("Mongo", r.Mongo);
        v("TSDB", r.TSDB);
        v("Gorm", r.Gorm);
        v("MySQL", r.MySQL);
        v("Postgres", r.Postgres);
        v("Sqlite3", r.Sqlite3);
        v("MQ", r.MQ);
        v("MQTT", r.MQTT);
        v("RabbitMQ", r.RabbitMQ);
        v("ApiGateway", r.ApiGateway);
        v("Zeebe", r.Zeebe);
        v("Minio", r.Minio);
        v("SpeechSynthesis", r.SpeechSynthesis);
    }
};

template <>
struct Fields<config::Webhook> {
    static constexpr std::string_view kName = "Webhook";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("MaxAnswerLength", r.MaxAnswerLength);
        v("DenyNetworks", r.DenyNetworks);
        v("AllowNetworks", r.AllowNetworks);
        v("Profiles", r.Profiles, kOmitEmpty);
    }
};

template <>
struct Fields<config::WebhookAuth> {
    static constexpr std::string_view kName = "WebhookAuth";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Type", r.Type);
        v("Username", r.Username);
        v("Password", r.Password);
        v("PasswordFile", r.PasswordFile);
        v("Token", r.Token);
        v("TokenFile", r.TokenFile);
        v("Name", r.Name);
        v("In", r.In);
        v("Value", r.Value);
        v("ValueFile", r.ValueFile);
        v("TokenURL", r.TokenURL);
        v("ClientId", r.ClientId);
        v("ClientSecret", r.ClientSecret);
        v("ClientSecretFile", r.ClientSecretFile);
        v("Scope", r.Scope);
        v("Audience", r.Audience);
        v("ClientAuth", r.ClientAuth);
    }
};

template <>
struct Fields<config::WebhookProfile> {
    static constexpr std::string_view kName = "WebhookProfile";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Hosts", r.Hosts);
        v("Auth", r.Auth);
        v("ClientCertificate", r.ClientCertificate);
        v("ClientKey", r.ClientKey);
        v("CaCertificate", r.CaCertificate);
    }
};

}  // namespace kestrune::util::json

namespace kestrune::config {

// The management listener (health, readiness, metrics), apart from the HTTP one. Empty Host
// means 127.0.0.1 and Port 0 means 9464.
struct Management {
    bool Enable = false;
    std::string Host;
    int64_t Port = 0;
    // Listener limits; 0 takes the default (connections / seconds).
    int64_t MaxConnections = 0;
    int64_t ReadHeaderTimeout = 0;
    int64_t IdleTimeout = 0;
};

}  // namespace kestrune::config

namespace kestrune::util::json {

template <>
struct Fields<config::Management> {
    static constexpr std::string_view kName = "Management";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Enable", r.Enable);
        v("Host", r.Host);
        v("Port", r.Port);
        v("MaxConnections", r.MaxConnections);
        v("ReadHeaderTimeout", r.ReadHeaderTimeout);
        v("IdleTimeout", r.IdleTimeout);
    }
};

}  // namespace kestrune::util::json
