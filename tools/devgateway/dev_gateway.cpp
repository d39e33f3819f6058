/*
 * Brings up a job store with an HTTP control server and a gRPC service on top of it, and takes
 * them down again. Start checks addresses and TLS files before it opens any port, then starts
 * HTTP, then gRPC, and records the addresses really bound. Both servers share one store and, if
 * configured, one AuthState, which the DevGateway owns. A failure halfway destroys the partly
 * built object, whose destructor runs Stop, so Stop has to cope with a server that was never
 * started.
 */
#include "devgateway/dev_gateway.h"

#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "devgateway/control_api.h"
#include "devgateway/gateway_service.h"

namespace kestrune::devgateway {
namespace {

// {:?} is fmt's debug form, which prints the text quoted and escaped, so an empty address or a
// stray blank stays visible.
constexpr std::string_view kMsgBadAddress = "bad address {:?}: want host:port";
constexpr std::string_view kMsgGrpcListen = "cannot listen for gRPC on {}";
constexpr std::string_view kMsgTlsPair = "--tls-cert and --tls-key go together";
constexpr std::string_view kMsgUnreadable = "cannot read {:?}";

Result<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) {
        text << in.rdbuf();
    }
    // A file that opens but is empty counts as unreadable too, so an empty certificate or key is
    // reported here by path and not later by gRPC.
    if (!in || text.str().empty()) {
        return Fail(fmt::format(kMsgUnreadable, path));
    }
    return text.str();
}

// Neither path set means plain text, one alone is an error, and both are read in full at start, so
// files changed later have no effect on a running server.
Result<std::shared_ptr<grpc::ServerCredentials>> serverCredentials(const GatewayOptions& opts) {
    if (opts.tls_cert.empty() && opts.tls_key.empty()) {
        return grpc::InsecureServerCredentials();
    }
    if (opts.tls_cert.empty() || opts.tls_key.empty()) {
        return Fail(std::string(kMsgTlsPair));
    }
    auto cert = readFile(opts.tls_cert);
    if (!cert) {
        return Fail(cert.error());
    }
    auto key = readFile(opts.tls_key);
    if (!key) {
        return Fail(key.error());
    }
    grpc::SslServerCredentialsOptions tls;
    // The pair is private key first, then certificate chain. Both are strings, so swapping them
    // would still compile.
    tls.pem_key_cert_pairs.push_back({std::move(*key), std::move(*cert)});
    return grpc::SslServerCredentials(tls);
}
// Calls still open at shutdown (none once the store has answered the long-polls) are cut off
// after this.
constexpr std::chrono::seconds kShutdownGrace{2};

}  // namespace

// Members are destroyed in reverse order, so the gRPC server goes before the service it points to.
// Keep service declared ahead of grpc.
struct DevGateway::Servers {
    std::unique_ptr<GatewayService> service;
    std::unique_ptr<grpc::Server> grpc;
    std::unique_ptr<ControlServer> http;
    bool stopped = false;
};

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
    // The last colon separates the port, so "[::1]:80" splits at 5 into "[::1]" and "80", and the
    // brackets are then dropped. An address that starts with its only colon, like ":80", has no
    // host and is refused.
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        return Fail(fmt::format(kMsgBadAddress, address));
    }
    std::string_view host = address.substr(0, colon);
    std::string_view port_text = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    unsigned port = 0;
    const char* end = port_text.data() + port_text.size();
    auto [ptr, ec] = std::from_chars(port_text.data(), end, port);
    // Parsing into an unsigned lets 65536 be seen as too large before the cast to 16 bits would
    // make it 0. The host is tested again because "[]:80" becomes empty once the brackets are
    // gone.
    if (port_text.empty() || ec != std::errc() || ptr != end || port > 65535 || host.empty()) {
        return Fail(fmt::format(kMsgBadAddress, address));
    }
    return std::pair{std::string(host), static_cast<uint16_t>(port)};
}

DevGateway::DevGateway()
    : store_(std::make_unique<JobStore>()), servers_(std::make_unique<Servers>()) {}

DevGateway::~DevGateway() {
    Stop();
}

Result<std::unique_ptr<DevGateway>> DevGateway::Start(const GatewayOptions& opts) {
    auto grpc_addr = SplitHostPort(opts.grpc_address);
    if (!grpc_addr) {
        return Fail(grpc_addr.error());
    }
    auto http_addr = SplitHostPort(opts.http_address);
    if (!http_addr) {
        return Fail(http_addr.error());
    }
    auto credentials = serverCredentials(opts);
    if (!credentials) {
        return Fail(credentials.error());
    }
    std::unique_ptr<DevGateway> gw(new DevGateway());
    // A required token alone is enough to create the AuthState. Otherwise it stays null, and both
    // servers are handed that null pointer.
    if (opts.token_endpoint || !opts.require_token.empty()) {
        gw->auth_ = std::make_unique<AuthState>(
            AuthOptions{opts.require_token, opts.token_expires_in, opts.token_client_id,
                        opts.token_client_secret});
    }

    auto http =
        ControlServer::Start(*gw->store_, http_addr->first, http_addr->second, gw->auth_.get());
    if (!http) {
        return Fail(http.error());
    }
    gw->servers_->http = std::move(*http);

    // Topology reports the bound port, known only once the server has started.
    int selected_port = 0;
    auto service =
        std::make_unique<GatewayService>(*gw->store_, grpc_addr->first, grpc_addr->second);
    grpc::ServerBuilder builder;
    // All settings are made before BuildAndStart, since calls can arrive from then on.
    service->SetAuth(gw->auth_.get());
    service->SetStreamUnimplemented(opts.no_stream);
    service->SetLongPolling(!opts.no_long_polling);
    service->SetResponseLimit(static_cast<size_t>(opts.max_message_size));
    // gRPC gets the address as written, brackets included, and fills selected_port while starting.
    builder.AddListeningPort(opts.grpc_address, *credentials, &selected_port);
    // The same limit holds for requests, as on a gateway.
    builder.SetMaxReceiveMessageSize(static_cast<int>(opts.max_message_size));
    // The builder keeps a bare pointer, so the service must outlive the server. Moving the
    // unique_ptr later does not move the service itself.
    builder.RegisterService(service.get());
    auto server = builder.BuildAndStart();
    // A port that could not be bound leaves selected_port at 0, so both signs of failure are
    // checked.
    if (!server || selected_port == 0) {
        return Fail(fmt::format(kMsgGrpcListen, opts.grpc_address));
    }
    service->SetPort(selected_port);
    gw->servers_->service = std::move(service);
    gw->servers_->grpc = std::move(server);

    // Puts back the brackets that SplitHostPort removed: "::1" with port 41234 becomes
    // "[::1]:41234", which can be split again.
    auto host_text = [](const std::string& host) {
        return host.find(':') != std::string::npos ? "[" + host + "]" : host;
    };
    gw->grpc_address_ = fmt::format("{}:{}", host_text(grpc_addr->first), selected_port);
    gw->http_address_ =
        fmt::format("{}:{}", host_text(http_addr->first), gw->servers_->http->Port());
    return gw;
}

void DevGateway::Stop() {
    // The destructor calls Stop as well, so a second run must do nothing. The flag is a plain
    // bool, which is enough while one thread does the stopping.
    if (servers_->stopped) {
        return;
    }
    servers_->stopped = true;
    // Answer the long-polls first, so that the gRPC shutdown finds no call left open.
    store_->Close();
    if (servers_->grpc) {
        // Shutdown takes a point in time, not a duration. Wait then blocks until the server has
        // finished, so no gRPC handler is still using the store afterwards.
        servers_->grpc->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
        servers_->grpc->Wait();
    }
    if (servers_->http) {
        servers_->http->Stop();
    }
}

}  // namespace kestrune::devgateway
