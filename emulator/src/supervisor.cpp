/*
 * Takes calls from a seccomp listener and carries each through receiving, judging, answering and
 * settling. receive() copies the notification and classifies it, judge() turns it into an answer,
 * and answer_judged() sends that and then does what had to wait for it, kept in owed_. The steps
 * may be split over two supervisors of one listener, which share the tables and the guard but not
 * owed_ or the buffers: judge_received() and answer_judged() for one call therefore belong on the
 * same supervisor, with no other call judged between them.
 */
#include "supervisor.hpp"

#include "call_decoder.hpp"
#include "target_memory.hpp"

#include <csignal>
#include <cstdio>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace revozavoz::emulator {

namespace {

// "MAJOR:MINOR" of the userfaultfd device (its minor is given out at boot), or 0.
dev_t userfaultfd_number() {
    // The "e" opens it close-on-exec, so a program started meanwhile does not inherit it.
    std::FILE *file = std::fopen("/sys/class/misc/userfaultfd/dev", "re");
    if (file == nullptr) return 0;
    unsigned major_number = 0, minor_number = 0;
    const bool read = std::fscanf(file, "%u:%u", &major_number, &minor_number) == 2;
    std::fclose(file);
    return read ? makedev(major_number, minor_number) : 0;
}

}  // namespace

supervisor::supervisor(device_model &model, call_recorder *recorder, std::size_t connection_capacity, bool may_grow,
                       watchdog_set watchdogs, bool deliver_writes, std::size_t known_threads)
    : model_(model),
      recorder_(recorder),
      deliver_writes_(deliver_writes),
      wake_ups_(std::make_shared<wake_up_policy>()),
      connections_(std::make_shared<connection_table>(connection_capacity, may_grow)),
      range_(std::make_shared<descriptor_range>()),
      callers_(known_threads),
      path_(std::make_unique<char[]>(path_capacity)),
      guard_(std::make_shared<node_guard>(std::move(watchdogs))),
      userfaultfd_(userfaultfd_number()),
      own_(std::make_unique<received_call>()) {}

// The listener is copied as a plain number, so served must be attached before this is built; a
// later attach() there is not seen here. Without a recorder no call is routed as a marker. The
// path handle is not shared: each supervisor closes its own.
supervisor::supervisor(supervisor &served, std::size_t known_threads)
    : model_(served.model_),
      recorder_(nullptr),
      deliver_writes_(served.deliver_writes_),
      wake_ups_(served.wake_ups_),
      listener_(served.listener_),
      connections_(served.connections_),
      range_(served.range_),
      callers_(known_threads),
      path_(std::make_unique<char[]>(path_capacity)),
      guard_(served.guard_),
      userfaultfd_(served.userfaultfd_),
      own_(std::make_unique<received_call>()) {}

supervisor::~supervisor() {
    if (path_handle_ >= 0) close(path_handle_);
}

void supervisor::attach(int listener) {
    listener_ = listener;
    wake_ups_->attach(listener_);
}

// With two calls queued and a limit of 8 this returns 2: the look after the second finds nothing
// waiting, and the loop ends without another receive.
std::size_t supervisor::serve_pending(std::size_t limit, bool pending) {
    std::size_t served = 0;
    while (served < limit) {
        // Anything but an answer ends the batch, and so does an empty queue;
        // a level-triggered wait brings the rest.
        if (serve_one(pending) != outcome::answered) break;
        ++served;
        pending = more_pending_;
        if (!pending) break;
    }
    return served;
}

supervisor::outcome supervisor::serve_one(bool pending) {
    const outcome received = receive(*own_, pending);
    return received == outcome::answered ? serve_received(*own_) : received;
}

supervisor::outcome supervisor::receive(received_call &into, bool pending, bool look,
                                        const sigset_t *interruptible_by) {
    into.checked = received_call::clock::now();
    // Unblocked just around the receive, so that a signal can interrupt the wait but none of the
    // work on a call already taken.
    if (interruptible_by != nullptr) pthread_sigmask(SIG_UNBLOCK, interruptible_by, nullptr);
    const receive_result received = receive_notification(listener_, buffers_, pending);
    if (interruptible_by != nullptr) pthread_sigmask(SIG_BLOCK, interruptible_by, nullptr);
    switch (received) {
    case receive_result::nothing_pending: return outcome::nothing_pending;
    case receive_result::target_gone: return outcome::target_gone;
    case receive_result::failed: return outcome::failed;
    case receive_result::received: break;
    }
    callers_.next_call();
    // Looked at while this call is held, which keeps the look short however
    // long the queue (see call_waiting).
    more_pending_ = !look || call_waiting(listener_);
    into.more_pending = more_pending_;
    // Without a look more_pending_ is true by assumption, which would tell the wake-up policy of a
    // queue nobody has seen.
    if (look) wake_ups_->received(listener_, more_pending_);
    // Copied: the answers reuse the buffers.
    into.notification_ = buffers_.notification();
    into.caller_gone_ = false;
    into.route_ = route_of(into.notification_.data, recorder_ != nullptr);
    if (into.route_ == route::descriptor) {
        // The same received_call is used again for later calls, so what the last one left is
        // cleared first.
        into.gathering_ = {};
        into.caller_gone_ = !gather_descriptor_call(into.notification_, into.gathering_, into.bytes_.data());
    }
    // Also when the caller has gone: the call was taken, and judge_received() turns that into its
    // own kind of answer.
    return outcome::answered;
}

supervisor::outcome supervisor::serve_received(const received_call &call) {
    return answer_judged(call, judge_received(call));
}

answer supervisor::judge_received(const received_call &call) {
    // Cleared before anything is judged, or a descriptor or refusal from an earlier call would be
    // settled a second time.
    owed_ = {};
    return call.caller_gone_ ? answer::caller_gone() : judge(call);
}

supervisor::outcome supervisor::answer_judged(const received_call &call, const answer &reply) {
    const delivery delivered = reply.what == answer::kind::descriptor
                                   ? send_placed(call.notification_, reply)
                                   : send_answer(listener_, buffers_, call.notification_.id, reply);
    // Settled even when the caller has gone: a copied descriptor still has to be closed, and
    // finish_open() must learn that the delivery failed.
    settle(delivered);
    return delivered.gone ? outcome::target_gone : outcome::answered;
}

answer supervisor::judge(const received_call &call) {
    const seccomp_notif &notification = call.notification_;
    const seccomp_data &data = notification.data;
    switch (call.route_) {
    // recorder_ is used unchecked: this route is only given where the receiving supervisor has a
    // recorder, and such a one does not receive for another.
    case route::marker: recorder_->marker(data.args[1] == marker_begin, data.args[2]); return answer::value(0);
    case route::refused: record(facts_of(call_kind::other, data.nr, -1)); return answer::error(refusal_of(data));
    case route::path: return judge_path_call(notification);
    case route::other_route: return judge_other_route(notification);
    case route::descriptor: return judge_descriptor_call(notification, call.gathering_);
    case route::other: break;
    }
    // Not a call to be judged: it is noted without a descriptor (-1), and the kernel carries it
    // out.
    record(facts_of(call_kind::other, data.nr, -1));
    return answer::continue_call();
}

// The number is known only once place() has picked it, so the answer is sent from inside its
// callback. The reply is taken by value because that number is written into it.
delivery supervisor::send_placed(const seccomp_notif &notification, answer reply) {
    delivery delivered;
    const pid_t tid = caller_of(notification);
    const int placed = range_->place(tid, callers_.process(tid), reply.at, reply.exact, [&](int number) {
        reply.at = number;
        delivered = send_answer(listener_, buffers_, notification.id, reply);
        return 0;
    });
    // A negative result is an errno: -EMFILE, say, is answered as EMFILE, since the caller is
    // still blocked in its call and needs some answer.
    if (placed < 0) delivered = {!answer_error(listener_, buffers_, notification.id, -placed), -placed};
    return delivered;
}

void supervisor::settle(const delivery &delivered) {
    if (owed_.copy >= 0) {
        // In scope until the close below is done, as that close may have to wait for the caller's
        // own process.
        const published_access watched(owed_.copy_of);
        close(owed_.copy);
    }
    if (owed_.opened) finish_open(*owed_.opened, delivered);
    if (owed_.refused) {
        // Once the caller has its answer: finding the process reads /proc.
        refusal &refused = *owed_.refused;
        refused.pid = process_of(refused.tid);
        model_.refused(refused);
    }
}

void supervisor::record(const call_facts &facts) {
    if (recorder_ != nullptr && recorder_->recording()) recorder_->record(facts);
}

void supervisor::forget(connection_id id) { connections_->forget(id); }

}  // namespace revozavoz::emulator
