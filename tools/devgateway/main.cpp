// kestrune-devgateway: a local stand-in for a Zeebe gateway (serve), and a command that runs
// one webhook job through it (enqueue).

#include <csignal>
#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "devgateway/dev_gateway.h"
#include "devgateway/enqueue.h"

namespace {

using kestrune::devgateway::DevGateway;
using kestrune::devgateway::EnqueueOptions;
using kestrune::devgateway::GatewayOptions;

// Returns the exit status of the process: 1 when the gateway can't start, 0 after a signal has
// ended it and Stop has returned.
int serve(const GatewayOptions& opts) {
    // Blocked before any thread starts, so that only sigwait below receives them.
    sigset_t signals;
    // sigset_t has no defined content until it is emptied, so this must come before the two
    // sigaddset calls.
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads inherit the mask of the thread that creates them, so blocking here also covers those
    // started later. An unblocked SIGTERM would end the process by default, before Stop could run.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto gateway = DevGateway::Start(opts);
    // The result holds either a gateway or an error, so it may be dereferenced only past this
    // check.
    if (!gateway) {
        std::cerr << gateway.error().Text() << std::endl;
        return 1;
    }
    // The addresses are asked of the gateway and not taken from opts, because a listen address may
    // name port 0. std::endl flushes, so a script reading a pipe gets the line while serve goes on
    // blocking.
    std::cout << "grpc " << (*gateway)->GrpcAddress() << " http " << (*gateway)->HttpAddress()
              << std::endl;
    int sig = 0;
    // Blocks the main thread until one of the two signals is pending. Stop then runs as ordinary
    // code, free of the limits on signal handlers. Which signal came makes no difference, so sig
    // is not read.
    sigwait(&signals, &sig);
    (*gateway)->Stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"A local Zeebe gateway for kestrune's development and tests"};
    // Exactly one subcommand must be given; the choice after parsing relies on it.
    app.require_subcommand(1);

    // The options below are bound to the fields of this struct by reference, so it has to outlive
    // the parse. The values it holds now are the defaults.
    GatewayOptions gateway;
    auto* serve_cmd = app.add_subcommand("serve", "Serve the gateway until SIGINT or SIGTERM");
    serve_cmd->add_option("--grpc", gateway.grpc_address, "gRPC listen address (port 0: any)")
        ->capture_default_str();
    serve_cmd->add_option("--http", gateway.http_address, "control API listen address")
        ->capture_default_str();
    serve_cmd->add_option("--require-token", gateway.require_token,
                          "refuse gRPC calls without this bearer token (UNAUTHENTICATED)");
    serve_cmd->add_flag("--token-endpoint", gateway.token_endpoint,
                        "serve POST /oauth/token on the control API (implied by --require-token)");
    serve_cmd
        ->add_option("--token-expires-in", gateway.token_expires_in,
                     "expires_in of the tokens handed out, in seconds")
        ->capture_default_str();
    serve_cmd->add_option("--token-client-id", gateway.token_client_id,
                          "grant tokens to this client id only");
    // Compared only when a client id is set too; with an empty id, AuthState::Grant skips both
    // checks.
    serve_cmd->add_option("--token-client-secret", gateway.token_client_secret,
                          "the secret that client must give");
    serve_cmd->add_option("--tls-cert", gateway.tls_cert, "serve gRPC over TLS: PEM certificate");
    serve_cmd->add_option("--tls-key", gateway.tls_key, "serve gRPC over TLS: PEM private key");
    serve_cmd->add_flag("--no-stream", gateway.no_stream,
                        "answer StreamActivatedJobs with UNIMPLEMENTED, as gateways before 8.4");
    serve_cmd->add_flag("--no-long-polling", gateway.no_long_polling,
                        "answer ActivateJobs at once, jobs or none (long polling turned off)");
    // The range is inclusive and checked during the parse: 1023 is refused before serve is
    // entered, 1024 passes.
    serve_cmd
        ->add_option("--max-message-size", gateway.max_message_size,
                     "largest ActivateJobs answer message in bytes; a larger job is failed")
        ->check(CLI::Range(int64_t{1024}, int64_t{2147483647}))
        ->capture_default_str();

    EnqueueOptions job;
    auto* enqueue_cmd =
        app.add_subcommand("enqueue", "Enqueue one webhook job, wait for its outcome and print it");
    enqueue_cmd->add_option("--http", job.http, "control API address")->capture_default_str();
    enqueue_cmd->add_option("--type", job.type, "job type")->capture_default_str();
    enqueue_cmd->add_option("--bpmn-process-id", job.bpmn_process_id, "process id")
        ->capture_default_str();
    enqueue_cmd->add_option("--element-id", job.element_id, "service task id")
        ->capture_default_str();
    // Required for enqueue only; serve parses without it.
    enqueue_cmd->add_option("--config", job.config, "webhook description: JSON text or file")
        ->required();
    enqueue_cmd->add_option("--variables", job.variables, "process variables (JSON object)")
        ->capture_default_str();
    enqueue_cmd->add_option("--retries", job.retries, "retries of the job")->capture_default_str();
    enqueue_cmd->add_option("--wait", job.wait_seconds, "seconds to wait for the outcome")
        ->capture_default_str();

    // The macro returns from main by itself on a parse error and also after printing help, so the
    // code below sees only complete options.
    CLI11_PARSE(app, argc, argv);
    if (serve_cmd->parsed()) {
        return serve(gateway);
    }
    // Not serve, so it was enqueue. The outcome of RunEnqueue becomes the exit status.
    return kestrune::devgateway::RunEnqueue(job, std::cout, std::cerr);
}
