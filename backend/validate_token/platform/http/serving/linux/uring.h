#pragma once
// The kernel's io_uring interface, used without a library: a ring of submissions and
// completions mapped into this process, and a ring of buffers the kernel picks from when data
// arrives. Linux only; internal to platform/http (the io_uring socket loop).
//
// Every function here that can fail returns 0 (or a count) on success and a negative error
// number (-errno) on failure, as the kernel's completions carry their errors.

#include <linux/io_uring.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace platform::http::uring {

// One completion, copied out of the ring.
struct completion {
  std::uint64_t user_data = 0;
  std::int32_t res = 0;
  std::uint32_t flags = 0;
};

// An io_uring instance. Used by one thread at a time; with IORING_SETUP_SINGLE_ISSUER, by the
// thread that created it, or that enabled it when it was created disabled.
class ring {
 public:
  ring() = default;
  ring(const ring&) = delete;
  ring& operator=(const ring&) = delete;
  ~ring();

  // Sets the ring up with room for `entries` submissions and `completion_entries` completions
  // and the IORING_SETUP_* `flags`. Returns 0, or the error of the first step that failed
  // (-ENOSYS on a kernel without io_uring, -EPERM where it is forbidden, -EINVAL for a flag the
  // kernel does not know).
  [[nodiscard]] int open(unsigned entries, unsigned completion_entries, unsigned flags);
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::uint32_t features() const { return features_; }

  // io_uring_register(2) on this ring.
  [[nodiscard]] int register_op(unsigned opcode, const void* arg, unsigned count);
  // Whether the kernel supports every IORING_OP_* of `ops`.
  [[nodiscard]] bool supports(const std::uint8_t* ops, std::size_t count);
  // A ring created with IORING_SETUP_R_DISABLED starts here, and the calling thread becomes its
  // submitter. Also registers the ring's descriptor with the calling thread, which saves a
  // lookup on every enter.
  [[nodiscard]] int enable();
  // Undoes the registration of `enable`; on the thread that enabled the ring, which the
  // registration belongs to.
  void unregister_descriptor();

  // The next submission to fill in (zeroed), or nullptr when the queue is full until `enter`.
  io_uring_sqe* next_submission();
  // Submits what was filled in and waits until at least `wait_for` completions are on the ring
  // (those of submissions that complete at once count too), or until `timeout` has passed (no
  // limit when nullptr). Runs the completions' deferred work either way. Returns 0 or the
  // error (-ETIME when the time ran out, -EINTR).
  [[nodiscard]] int enter(unsigned wait_for, const timespec* timeout);
  // Takes the next completion off the ring; false when there is none.
  [[nodiscard]] bool next_completion(completion& out);

 private:
  int fd_ = -1;
  int enter_fd_ = -1;  // `fd_`, or the index it was registered under
  unsigned enter_flags_ = 0;
  std::uint32_t features_ = 0;
  void* sq_map_ = nullptr;
  std::size_t sq_map_bytes_ = 0;
  void* cq_map_ = nullptr;  // the same mapping as sq_map_ where the kernel maps them as one
  std::size_t cq_map_bytes_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  std::size_t sqes_bytes_ = 0;

  unsigned* sq_head_ = nullptr;
  unsigned* sq_tail_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned sq_entries_ = 0;
  unsigned sq_local_tail_ = 0;  // submissions filled in; published to the kernel by `enter`
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  io_uring_cqe* cqes_ = nullptr;

  void close();
};

// A ring of equal buffers that receives with IOSQE_BUFFER_SELECT take from: a buffer is the
// receiver's until it is given back.
class buffer_ring {
 public:
  buffer_ring() = default;
  buffer_ring(const buffer_ring&) = delete;
  buffer_ring& operator=(const buffer_ring&) = delete;
  ~buffer_ring();

  // Registers `count` (a power of two, at most 32768) buffers of `size` bytes as group `group`
  // of `r`, all of them available.
  [[nodiscard]] int open(ring& r, std::uint16_t group, unsigned count, std::size_t size);
  char* data(std::uint16_t id) { return buffers_ + std::size_t{id} * size_; }
  // Makes buffer `id` available to the kernel again.
  void give_back(std::uint16_t id);
  // The kernel may still write into the buffers: they stay mapped for the life of the process,
  // and the destructor leaves them.
  void keep_mapped();

 private:
  io_uring_buf_ring* ring_ = nullptr;
  std::size_t ring_bytes_ = 0;
  char* buffers_ = nullptr;
  std::size_t buffers_bytes_ = 0;
  std::size_t size_ = 0;
  unsigned mask_ = 0;
  std::uint16_t tail_ = 0;
};

}  // namespace platform::http::uring
