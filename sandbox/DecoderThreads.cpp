#include "DecoderThreads.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <linux/seccomp.h>
#include <poll.h>
#include <seccomp.h>
#include <sys/socket.h>
#include <unistd.h>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

// The byte that comes with the listener, and the one that says there is
// none.
constexpr char kListener = 'L';
constexpr char kNoListener = 'N';

// A filter of its own, beneath the decoder's other one: the kernel takes
// the strictest action of the two, so a clone the other kills or refuses
// never reaches the tool, and the one it allows waits for it.
bool LoadFilter(uint32_t cloneAction, int* listener) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (!filter) {
    return false;
  }
  bool loaded =
      seccomp_rule_add(filter, cloneAction, SCMP_SYS(clone), 0) == 0 && seccomp_load(filter) == 0;
  if (loaded && listener) {
    *listener = seccomp_notify_fd(filter);
    loaded = *listener >= 0;
  }
  seccomp_release(filter);
  return loaded;
}

bool SendByte(int channel, char byte, int descriptor) {
  iovec data{&byte, 1};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (descriptor >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &descriptor, sizeof descriptor);
  }
  ssize_t sent;
  do {
    sent = sendmsg(channel, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == 1;
}

// Lets the thread start go on, or refuses it; false when the answer was not
// taken (kernels before 5.5 know no SECCOMP_USER_NOTIF_FLAG_CONTINUE). A
// thread that was killed meanwhile is no longer waiting: that is no failure.
bool Respond(int listener, std::uint64_t id, bool goOn) {
  seccomp_notif_resp response{};
  response.id = id;
  response.flags = goOn ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
  response.error = goOn ? 0 : -EAGAIN;
  return seccomp_notify_respond(listener, &response) == 0 ||
         seccomp_notify_id_valid(listener, id) != 0;
}

}  // namespace

bool HandThreadStartsToTool(int channel) {
  if (RUNNING_ON_VALGRIND) {
    return SendByte(channel, kNoListener, -1);
  }
  int listener = -1;
  if (LoadFilter(SCMP_ACT_NOTIFY, &listener)) {
    const bool sent = SendByte(channel, kListener, listener);
    close(listener);
    return sent;
  }
  return LoadFilter(SCMP_ACT_ERRNO(EAGAIN), nullptr) && SendByte(channel, kNoListener, -1);
}

bool TakeThreadStarts(int channel, pid_t decoder, Deadline deadline, DecoderThreads* threads) {
  *threads = DecoderThreads{};
  threads->decoder = decoder;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd ready{channel, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (polled < 0 && errno != EINTR) {
      return false;
    }
    if (polled > 0) {
      break;
    }
  }
  char byte = 0;
  iovec data{&byte, 1};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  int listener = -1;
  for (cmsghdr* part = got == 1 ? CMSG_FIRSTHDR(&message) : nullptr; part;
       part = CMSG_NXTHDR(&message, part)) {
    if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_RIGHTS &&
        part->cmsg_len == CMSG_LEN(sizeof(int))) {
      std::memcpy(&listener, CMSG_DATA(part), sizeof listener);
    }
  }
  if (got == 1 && byte == kListener && listener >= 0 && (message.msg_flags & MSG_CTRUNC) == 0) {
    threads->listener = listener;
    return true;
  }
  if (listener >= 0) {
    close(listener);
  }
  return got == 1 && byte == kNoListener;
}

void AnswerThreadStarts(DecoderThreads* threads) {
  seccomp_notif* request = nullptr;
  seccomp_notif_resp* unused = nullptr;
  if (threads->listener < 0 || seccomp_notify_alloc(&request, &unused) != 0) {
    return;
  }
  while (threads->listener >= 0) {
    pollfd ready{threads->listener, POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0) {
      break;
    }
    if ((ready.revents & POLLIN) == 0) {
      CloseThreadStarts(threads);  // every thread of the decoder has ended
      break;
    }
    std::memset(request, 0, sizeof *request);
    errno = 0;
    if (seccomp_notify_receive(threads->listener, request) != 0) {
      if (errno == ENOENT || errno == EINTR) {
        continue;  // the thread that asked was killed meanwhile
      }
      // A listener that cannot be read would be ready for ever: closed, it
      // fails every thread start instead.
      CloseThreadStarts(threads);
      break;
    }
    const bool goOn = threads->started < kMostDecoderThreads;
    if (!goOn && !threads->exceeded) {
      threads->exceeded = true;
      kill(threads->decoder, SIGKILL);
    }
    if (!Respond(threads->listener, request->id, goOn)) {
      // Closed, the listener fails this start and every later one (ENOSYS).
      CloseThreadStarts(threads);
    } else if (goOn) {
      ++threads->started;
    }
  }
  seccomp_notify_free(request, unused);
}

void CloseThreadStarts(DecoderThreads* threads) {
  if (threads->listener >= 0) {
    close(threads->listener);
    threads->listener = -1;
  }
}
