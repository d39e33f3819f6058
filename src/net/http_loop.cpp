#include "net/http_loop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <iterator>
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

// What the shards of one loop share.
struct Common {
    ReportFunc report;
    std::size_t max_in_flight = Loop::kDefaultMaxInFlight;
    std::atomic<std::size_t> in_flight{0};
    std::atomic<uint64_t> refused{0};
};

// One thread of the loop with its own multi handle. curl is driven by socket events
// (curl_multi_socket_action): each wake-up works on the sockets that are ready and the transfers
// whose time is up, never on every transfer, so a shard holding hundreds of slow exchanges costs
// what its traffic costs.
struct Shard {
    using Clock = std::chrono::steady_clock;

    std::shared_ptr<Common> common;
    CURLM* multi = nullptr;
    int poller = -1;  // epoll instance of the transfers' sockets and the wake-up
    int wakeup = -1;  // eventfd: work queued or stopping
    std::thread thread;

    std::mutex mutex;  // guards incoming and stopping
    std::deque<Pending> incoming;
    bool stopping = false;

    // Owned by the loop's thread only: the transfers in the multi handle, and when curl's timer
    // is due (none: no deadline).
    std::unordered_map<CURL*, Pending> running;
    std::optional<Clock::time_point> timer;

    ~Shard() {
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
        auto* st = static_cast<Shard*>(self);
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
        auto* st = static_cast<Shard*>(self);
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
            if (common->report) {
                common->report(
                    fmt::format(fmt::runtime(kMsgMultiFailed), curl_multi_strerror(code)));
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
            --common->in_flight;
            complete(common->report, done.done, std::move(outcome));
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
                    --common->in_flight;
                    complete(common->report, pending.done, std::move(outcome));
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

}  // namespace

// Exchanges are spread over the shards in turn; each runs its exchanges on its own thread.
struct Loop::State {
    std::shared_ptr<Common> common;
    std::vector<std::shared_ptr<Shard>> shards;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> closed{false};
};

Loop::Loop(std::shared_ptr<State> state) : state_(std::move(state)) {}

Loop::~Loop() {
    Close();
}

namespace {

Result<std::shared_ptr<Shard>> startShard(const std::shared_ptr<Common>& common) {
    auto shard = std::make_shared<Shard>();
    shard->common = common;
    shard->multi = curl_multi_init();
    if (shard->multi == nullptr) {
        return Fail(std::string(kMsgNoMulti));
    }
    shard->poller = ::epoll_create1(EPOLL_CLOEXEC);
    shard->wakeup = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = shard->wakeup;
    if (shard->poller < 0 || shard->wakeup < 0 ||
        ::epoll_ctl(shard->poller, EPOLL_CTL_ADD, shard->wakeup, &ev) != 0) {
        return Fail(fmt::format(fmt::runtime(kMsgNoPoller), std::system_category().message(errno)));
    }
    curl_multi_setopt(shard->multi, CURLMOPT_SOCKETFUNCTION, &Shard::onSocket);
    curl_multi_setopt(shard->multi, CURLMOPT_SOCKETDATA, shard.get());
    curl_multi_setopt(shard->multi, CURLMOPT_TIMERFUNCTION, &Shard::onTimer);
    curl_multi_setopt(shard->multi, CURLMOPT_TIMERDATA, shard.get());
    try {
        // The thread holds its shard, so a loop closed from a done callback stays valid.
        shard->thread = std::thread([shard] { shard->run(); });
    } catch (const std::system_error& e) {
        return Fail(std::string(kMsgStartFailed) + e.what());
    }
    return shard;
}

}  // namespace

Result<std::shared_ptr<Loop>> Loop::Start(ReportFunc report,
                                          std::size_t max_in_flight,
                                          std::size_t threads) {
    internal::GlobalInit();
    auto state = std::make_shared<State>();
    state->common = std::make_shared<Common>();
    state->common->report = std::move(report);
    state->common->max_in_flight = std::max<std::size_t>(max_in_flight, 1);
    auto loop = std::make_shared<Loop>(state);  // closes the shards started if one fails
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
        auto shard = startShard(state->common);
        if (!shard) {
            return Fail(shard.error());
        }
        state->shards.push_back(std::move(*shard));
    }
    return loop;
}

void Loop::Submit(Request request, DoneFunc done) {
    const auto& common = state_->common;
    auto transfer = internal::Prepare(std::move(request));
    if (!transfer) {
        complete(common->report, done, Fail(transfer.error()));
        return;
    }
    const auto& shards = state_->shards;
    Shard& shard = *shards[state_->next.fetch_add(1, std::memory_order_relaxed) % shards.size()];
    {
        std::scoped_lock lock(shard.mutex);
        if (shard.stopping) {
            return;
        }
        if (common->in_flight.fetch_add(1) < common->max_in_flight) {
            shard.incoming.push_back(Pending{std::move(*transfer), std::move(done)});
        } else {
            --common->in_flight;
            ++common->refused;
        }
    }
    if (*transfer) {  // not moved into the queue: refused
        complete(common->report, done, Fail(std::string(kMsgTooMany)));
        return;
    }
    shard.wake();
}

uint64_t Loop::Refused() const {
    return state_->common->refused.load();
}

std::size_t Loop::InFlight() const {
    return state_->common->in_flight.load();
}

void Loop::Close() {
    if (state_->closed.exchange(true)) {
        return;
    }
    std::deque<Pending> dropped;
    for (const auto& shard : state_->shards) {
        {
            std::scoped_lock lock(shard->mutex);
            shard->stopping = true;
            std::move(shard->incoming.begin(), shard->incoming.end(), std::back_inserter(dropped));
            shard->incoming.clear();
        }
        shard->wake();
    }
    for (const auto& shard : state_->shards) {
        if (shard->thread.get_id() == std::this_thread::get_id()) {
            // From a done callback: the shard ends once the callback returns; the last owner of
            // the shard joins nothing, so the thread is let go here.
            shard->thread.detach();
        } else if (shard->thread.joinable()) {
            shard->thread.join();
        }
    }
    // Exchanges never started release their callbacks outside the locks.
    dropped.clear();
}

}  // namespace kestrune::net::http
