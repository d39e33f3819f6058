#include "net/http_loop.h"

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include <fmt/format.h>

#include "net/http_transfer.h"

namespace kestrune::net::http {
namespace {

constexpr std::string_view kMsgNoMulti = "curl: cannot create a multi handle";
constexpr std::string_view kMsgStartFailed = "http loop start error: ";
constexpr std::string_view kMsgDoneThrew = "http loop: completion error: {}";
constexpr std::string_view kMsgMultiFailed = "http loop: {}";
// curl shortens the wait to its own next deadline (time-outs); this only bounds an idle wait.
constexpr int kIdleWaitMs = 1000;

struct Pending {
    internal::TransferPtr transfer;
    DoneFunc done;
};

void complete(const ReportFunc& report, const DoneFunc& done, Result<Response> outcome) {
    std::string failure;
    try {
        done(std::move(outcome));
        return;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    if (report) {
        report(fmt::format(fmt::runtime(kMsgDoneThrew), failure));
    }
}

}  // namespace

struct Loop::State {
    ReportFunc report;
    CURLM* multi = nullptr;
    std::thread thread;

    std::mutex mutex;  // guards incoming and stopping
    std::deque<Pending> incoming;
    bool stopping = false;

    std::atomic<std::size_t> in_flight{0};
    // Owned by the loop's thread only: the transfers in the multi handle.
    std::unordered_map<CURL*, Pending> running;

    ~State() {
        if (multi != nullptr) {
            curl_multi_cleanup(multi);
        }
    }

    void run() {
        while (true) {
            std::deque<Pending> added;
            {
                std::scoped_lock lock(mutex);
                if (stopping) {
                    break;
                }
                added.swap(incoming);
            }
            for (auto& pending : added) {
                CURL* h = internal::Handle(*pending.transfer);
                if (curl_multi_add_handle(multi, h) != CURLM_OK) {
                    auto outcome = internal::Finish(*pending.transfer, CURLE_OUT_OF_MEMORY);
                    --in_flight;
                    complete(report, pending.done, std::move(outcome));
                    continue;
                }
                running.emplace(h, std::move(pending));
            }
            int still = 0;
            if (auto code = curl_multi_perform(multi, &still); code != CURLM_OK) {
                if (report) {
                    report(fmt::format(fmt::runtime(kMsgMultiFailed), curl_multi_strerror(code)));
                }
            }
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg != CURLMSG_DONE) {
                    continue;
                }
                CURL* h = msg->easy_handle;
                CURLcode result = msg->data.result;
                curl_multi_remove_handle(multi, h);
                auto it = running.find(h);
                if (it == running.end()) {
                    continue;
                }
                Pending done = std::move(it->second);
                running.erase(it);
                auto outcome = internal::Finish(*done.transfer, result);
                // The handle and its connection go before the next exchange starts.
                done.transfer.reset();
                --in_flight;
                complete(report, done.done, std::move(outcome));
            }
            curl_multi_poll(multi, nullptr, 0, kIdleWaitMs, nullptr);
        }
        for (auto& [h, pending] : running) {
            curl_multi_remove_handle(multi, h);
        }
        running.clear();
    }
};

Loop::Loop(std::shared_ptr<State> state) : state_(std::move(state)) {}

Loop::~Loop() {
    Close();
}

Result<std::shared_ptr<Loop>> Loop::Start(ReportFunc report) {
    internal::GlobalInit();
    auto state = std::make_shared<State>();
    state->report = std::move(report);
    state->multi = curl_multi_init();
    if (state->multi == nullptr) {
        return Fail(std::string(kMsgNoMulti));
    }
    try {
        state->thread = std::thread([st = state.get()] { st->run(); });
    } catch (const std::system_error& e) {
        return Fail(std::string(kMsgStartFailed) + e.what());
    }
    return std::make_shared<Loop>(std::move(state));
}

void Loop::Submit(Request request, DoneFunc done) {
    auto transfer = internal::Prepare(std::move(request));
    if (!transfer) {
        complete(state_->report, done, Fail(transfer.error()));
        return;
    }
    {
        std::scoped_lock lock(state_->mutex);
        if (state_->stopping) {
            return;
        }
        ++state_->in_flight;
        state_->incoming.push_back(Pending{std::move(*transfer), std::move(done)});
    }
    curl_multi_wakeup(state_->multi);
}

std::size_t Loop::InFlight() const {
    return state_->in_flight.load();
}

void Loop::Close() {
    {
        std::scoped_lock lock(state_->mutex);
        if (state_->stopping) {
            return;
        }
        state_->stopping = true;
        state_->incoming.clear();
    }
    curl_multi_wakeup(state_->multi);
    if (state_->thread.joinable()) {
        state_->thread.join();
    }
}

}  // namespace kestrune::net::http
