#include "net/http_loop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <curl/curl.h>

#include <fmt/format.h>

#include "net/http_transfer.h"

namespace kestrune::net::http {
namespace {

constexpr std::string_view kMsgNoMulti = "curl: cannot create a multi handle";
constexpr std::string_view kMsgStartFailed = "http loop start error: ";
constexpr std::string_view kMsgDoneThrew = "http loop: completion error: {}";
constexpr std::string_view kMsgMultiFailed = "http loop: {}";
constexpr std::string_view kMsgTooMany = "http loop: too many exchanges in flight";
constexpr std::string_view kMsgNoPoller = "http loop: cannot create its poller: {}";
// curl's timer shortens the wait to its next deadline (time-outs); this only bounds an idle wait.
constexpr int kIdleWaitMs = 1000;
constexpr int kEventsPerWait = 128;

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

// curl is driven by socket events (curl_multi_socket_action): each wake-up works on the
// sockets that are ready and the transfers whose time is up, never on every transfer, so a loop
// holding hundreds of slow exchanges costs what its traffic costs.
struct Loop::State {
    using Clock = std::chrono::steady_clock;

    ReportFunc report;
    CURLM* multi = nullptr;
    int poller = -1;  // epoll instance of the transfers' sockets and the wake-up
    int wakeup = -1;  // eventfd: work queued or stopping
    std::thread thread;

    std::size_t max_in_flight = kDefaultMaxInFlight;

    std::mutex mutex;  // guards incoming, stopping and refused
    std::deque<Pending> incoming;
    bool stopping = false;
    uint64_t refused = 0;

    std::atomic<std::size_t> in_flight{0};
    // Owned by the loop's thread only: the transfers in the multi handle, and when curl's timer
    // is due (none: no deadline).
    std::unordered_map<CURL*, Pending> running;
    std::optional<Clock::time_point> timer;

    ~State() {
        if (multi != nullptr) {
            curl_multi_cleanup(multi);
        }
        for (int fd : {poller, wakeup}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    void wake() const {
        const uint64_t one = 1;
        // A full counter already wakes the loop.
        [[maybe_unused]] auto n = ::write(wakeup, &one, sizeof one);
    }

    // CURLMOPT_SOCKETFUNCTION: what curl waits for on a socket.
    static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
        auto* st = static_cast<State*>(self);
        if (what == CURL_POLL_REMOVE) {
            ::epoll_ctl(st->poller, EPOLL_CTL_DEL, fd, nullptr);  // may be closed already
            return 0;
        }
        epoll_event ev{};
        ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0U) | (what & CURL_POLL_OUT ? EPOLLOUT : 0U);
        ev.data.fd = fd;
        if (::epoll_ctl(st->poller, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
            ::epoll_ctl(st->poller, EPOLL_CTL_ADD, fd, &ev);
        }
        return 0;
    }

    // CURLMOPT_TIMERFUNCTION: when curl next wants to check its transfers' time.
    static int onTimer(CURLM*, long timeout_ms, void* self) {
        auto* st = static_cast<State*>(self);
        if (timeout_ms < 0) {
            st->timer.reset();
        } else {
            st->timer = Clock::now() + std::chrono::milliseconds(timeout_ms);
        }
        return 0;
    }

    void act(curl_socket_t fd, int events) {
        int still = 0;
        if (auto code = curl_multi_socket_action(multi, fd, events, &still); code != CURLM_OK) {
            if (report) {
                report(fmt::format(fmt::runtime(kMsgMultiFailed), curl_multi_strerror(code)));
            }
        }
    }

    // Milliseconds until curl's timer is due, at most the idle wait.
    int waitMs() const {
        if (!timer) {
            return kIdleWaitMs;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*timer - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, kIdleWaitMs));
    }

    void finishDone() {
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
    }

    void run() {
        epoll_event events[kEventsPerWait];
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
                // Adding sets curl's timer to now, so the exchange starts below.
                if (curl_multi_add_handle(multi, h) != CURLM_OK) {
                    auto outcome = internal::Finish(*pending.transfer, CURLE_OUT_OF_MEMORY);
                    --in_flight;
                    complete(report, pending.done, std::move(outcome));
                    continue;
                }
                running.emplace(h, std::move(pending));
            }
            const int n = ::epoll_wait(poller, events, kEventsPerWait, waitMs());
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == wakeup) {
                    uint64_t count = 0;
                    [[maybe_unused]] auto r = ::read(wakeup, &count, sizeof count);
                    continue;
                }
                const uint32_t e = events[i].events;
                act(fd, (e & (EPOLLIN | EPOLLHUP) ? CURL_CSELECT_IN : 0) |
                            (e & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                            (e & EPOLLERR ? CURL_CSELECT_ERR : 0));
            }
            if (timer && Clock::now() >= *timer) {
                timer.reset();
                act(CURL_SOCKET_TIMEOUT, 0);
            }
            finishDone();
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

Result<std::shared_ptr<Loop>> Loop::Start(ReportFunc report, std::size_t max_in_flight) {
    internal::GlobalInit();
    auto state = std::make_shared<State>();
    state->report = std::move(report);
    state->max_in_flight = std::max<std::size_t>(max_in_flight, 1);
    state->multi = curl_multi_init();
    if (state->multi == nullptr) {
        return Fail(std::string(kMsgNoMulti));
    }
    state->poller = ::epoll_create1(EPOLL_CLOEXEC);
    state->wakeup = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = state->wakeup;
    if (state->poller < 0 || state->wakeup < 0 ||
        ::epoll_ctl(state->poller, EPOLL_CTL_ADD, state->wakeup, &ev) != 0) {
        return Fail(fmt::format(fmt::runtime(kMsgNoPoller), std::system_category().message(errno)));
    }
    curl_multi_setopt(state->multi, CURLMOPT_SOCKETFUNCTION, &State::onSocket);
    curl_multi_setopt(state->multi, CURLMOPT_SOCKETDATA, state.get());
    curl_multi_setopt(state->multi, CURLMOPT_TIMERFUNCTION, &State::onTimer);
    curl_multi_setopt(state->multi, CURLMOPT_TIMERDATA, state.get());
    try {
        // The thread holds the state, so a loop closed from a done callback stays valid.
        state->thread = std::thread([state] { state->run(); });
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
        if (state_->in_flight.load() < state_->max_in_flight) {
            ++state_->in_flight;
            state_->incoming.push_back(Pending{std::move(*transfer), std::move(done)});
        } else {
            ++state_->refused;
        }
    }
    if (*transfer) {  // not moved into the queue: refused
        complete(state_->report, done, Fail(std::string(kMsgTooMany)));
        return;
    }
    state_->wake();
}

uint64_t Loop::Refused() const {
    std::scoped_lock lock(state_->mutex);
    return state_->refused;
}

std::size_t Loop::InFlight() const {
    return state_->in_flight.load();
}

void Loop::Close() {
    std::deque<Pending> dropped;
    {
        std::scoped_lock lock(state_->mutex);
        if (state_->stopping) {
            return;
        }
        state_->stopping = true;
        dropped.swap(state_->incoming);
    }
    state_->wake();
    if (state_->thread.get_id() == std::this_thread::get_id()) {
        // From a done callback: the loop ends once the callback returns; the last owner of the
        // state joins nothing, so the thread is let go here.
        state_->thread.detach();
    } else if (state_->thread.joinable()) {
        state_->thread.join();
    }
    // Exchanges never started release their callbacks outside the lock.
    dropped.clear();
}

}  // namespace kestrune::net::http
