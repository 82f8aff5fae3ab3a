/*
 * Drives io_uring through raw system calls and shared memory. A ring is opened, enabled if it was
 * created disabled, and then used in a loop: entries are filled in through next_submission, handed
 * over in one enter call, and their results read with next_completion. Filling an entry makes no
 * system call, because the kernel learns of it only when enter publishes the local tail. The
 * buffer ring registers itself through an open ring and runs the other way: this process produces
 * free buffers at the tail and the kernel consumes them.
 */
#include "platform/http/serving/linux/uring.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

namespace platform::http::uring {
namespace {

// The ring of buffers is an array of io_uring_buf whose first entry's last field is the tail.
static_assert(sizeof(io_uring_buf) == 16 && offsetof(io_uring_buf_ring, tail) == 14);

// The kernel and this process share the rings' head and tail counters: each side publishes its
// own with a release store and reads the other's with an acquire load.
unsigned load_acquire(unsigned* p) {
  return std::atomic_ref<unsigned>(*p).load(std::memory_order_acquire);
}
void store_release(unsigned* p, unsigned v) {
  std::atomic_ref<unsigned>(*p).store(v, std::memory_order_release);
}

// Leaves errno as mmap set it, so a caller that gets nullptr can still report the cause.
void* map(int fd, std::size_t bytes, std::uint64_t offset) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                   static_cast<off_t>(offset));
  return p == MAP_FAILED ? nullptr : p;
}

template <class T>
T* at(void* base, std::uint32_t offset) {
  return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}

}  // namespace

ring::~ring() { close(); }

// Works on a half-opened ring and may run twice, since each resource is tested first and its
// handle reset after. Where both queues share one mapping, the pointer comparison keeps it from
// being unmapped twice.
void ring::close() {
  if (sqes_ != nullptr) ::munmap(sqes_, sqes_bytes_);
  if (cq_map_ != nullptr && cq_map_ != sq_map_) ::munmap(cq_map_, cq_map_bytes_);
  if (sq_map_ != nullptr) ::munmap(sq_map_, sq_map_bytes_);
  if (fd_ >= 0) ::close(fd_);
  sqes_ = nullptr;
  cq_map_ = sq_map_ = nullptr;
  fd_ = enter_fd_ = -1;
}

int ring::open(unsigned entries, unsigned completion_entries, unsigned flags) {
  io_uring_params p{};
  p.flags = flags | IORING_SETUP_CQSIZE;
  p.cq_entries = completion_entries;
  const long fd = ::syscall(__NR_io_uring_setup, entries, &p);
  if (fd < 0) return -errno;
  fd_ = enter_fd_ = static_cast<int>(fd);
  features_ = p.features;

  // The kernel writes back the sizes it chose, rounded up to powers of two, so lengths come from
  // `p` and not from the arguments: 100 requested entries become 128, and their index array takes
  // 512 bytes.
  sq_map_bytes_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  cq_map_bytes_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
  if (features_ & IORING_FEAT_SINGLE_MMAP) {
    sq_map_bytes_ = cq_map_bytes_ = std::max(sq_map_bytes_, cq_map_bytes_);
  }
  sq_map_ = map(fd_, sq_map_bytes_, IORING_OFF_SQ_RING);
  if (sq_map_ == nullptr) {
    const int e = errno;
    close();
    return -e;
  }
  cq_map_ =
      (features_ & IORING_FEAT_SINGLE_MMAP) ? sq_map_ : map(fd_, cq_map_bytes_, IORING_OFF_CQ_RING);
  sqes_bytes_ = p.sq_entries * sizeof(io_uring_sqe);
  sqes_ = cq_map_ == nullptr ? nullptr
                             : static_cast<io_uring_sqe*>(map(fd_, sqes_bytes_, IORING_OFF_SQES));
  if (sqes_ == nullptr) {
    // Saved before close(), whose own system calls may overwrite errno.
    const int e = errno;
    close();
    return -e;
  }

  sq_head_ = at<unsigned>(sq_map_, p.sq_off.head);
  sq_tail_ = at<unsigned>(sq_map_, p.sq_off.tail);
  sq_mask_ = *at<unsigned>(sq_map_, p.sq_off.ring_mask);
  sq_entries_ = *at<unsigned>(sq_map_, p.sq_off.ring_entries);
  sq_local_tail_ = *sq_tail_;
  // Submission slot i always names entry i.
  unsigned* array = at<unsigned>(sq_map_, p.sq_off.array);
  for (unsigned i = 0; i < sq_entries_; ++i) array[i] = i;
  cq_head_ = at<unsigned>(cq_map_, p.cq_off.head);
  cq_tail_ = at<unsigned>(cq_map_, p.cq_off.tail);
  cq_mask_ = *at<unsigned>(cq_map_, p.cq_off.ring_mask);
  cqes_ = at<io_uring_cqe>(cq_map_, p.cq_off.cqes);
  return 0;
}

// Takes `fd_` even after `enable`, because `enter_fd_` may then hold a registered index, which is
// no file descriptor.
int ring::register_op(unsigned opcode, const void* arg, unsigned count) {
  const long r = ::syscall(__NR_io_uring_register, fd_, opcode, arg, count);
  return r < 0 ? -errno : static_cast<int>(r);
}

bool ring::supports(const std::uint8_t* ops, std::size_t count) {
  // Opcodes are 8 bits wide, so 256 entries keep every `ops[i]` inside the buffer. The vector
  // zeroes it, as the kernel requires of a probe.
  constexpr unsigned probed = 256;
  std::vector<char> buffer(sizeof(io_uring_probe) + probed * sizeof(io_uring_probe_op));
  auto* probe = reinterpret_cast<io_uring_probe*>(buffer.data());
  if (register_op(IORING_REGISTER_PROBE, probe, probed) < 0) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (ops[i] > probe->last_op || !(probe->ops[ops[i]].flags & IO_URING_OP_SUPPORTED)) {
      return false;
    }
  }
  return true;
}

int ring::enable() {
  if (const int r = register_op(IORING_REGISTER_ENABLE_RINGS, nullptr, 0); r < 0) return r;
  io_uring_rsrc_update update{};
  update.offset = -1U;  // any free slot
  update.data = static_cast<std::uint64_t>(fd_);
  // Failure here is tolerated: `enter_fd_` and `enter_flags_` keep their values and enter goes on
  // using the plain descriptor.
  if (register_op(IORING_REGISTER_RING_FDS, &update, 1) == 1) {
    enter_fd_ = static_cast<int>(update.offset);
    enter_flags_ = IORING_ENTER_REGISTERED_RING;
  }
  return 0;
}

void ring::unregister_descriptor() {
  if (!(enter_flags_ & IORING_ENTER_REGISTERED_RING)) return;
  io_uring_rsrc_update update{};
  update.offset = static_cast<std::uint32_t>(enter_fd_);
  // Where it fails, the registration ends with the thread, which holds it.
  (void)register_op(IORING_UNREGISTER_RING_FDS, &update, 1);
  enter_fd_ = fd_;
  enter_flags_ = 0;
}

io_uring_sqe* ring::next_submission() {
  // The counters run freely and wrap, and unsigned subtraction still gives the number in flight:
  // tail 2 minus head 4294967294 is 4. Only indexing applies the mask.
  if (sq_local_tail_ - load_acquire(sq_head_) >= sq_entries_) return nullptr;
  io_uring_sqe* sqe = &sqes_[sq_local_tail_ & sq_mask_];
  ++sq_local_tail_;
  std::memset(sqe, 0, sizeof *sqe);
  return sqe;
}

int ring::enter(unsigned wait_for, const timespec* timeout) {
  store_release(sq_tail_, sq_local_tail_);
  // Counted from the kernel's head, so entries that an earlier enter left unconsumed are offered
  // again.
  const unsigned to_submit = sq_local_tail_ - load_acquire(sq_head_);
  unsigned flags = enter_flags_ | IORING_ENTER_GETEVENTS;
  io_uring_getevents_arg arg{};
  __kernel_timespec ts{};
  const void* argp = nullptr;
  std::size_t arg_bytes = 0;
  // Without completions to wait for, a timeout has no meaning and is ignored. IORING_ENTER_EXT_ARG
  // makes the kernel read the last two arguments as this struct and its size.
  if (wait_for > 0 && timeout != nullptr) {
    ts.tv_sec = timeout->tv_sec;
    ts.tv_nsec = timeout->tv_nsec;
    arg.ts = reinterpret_cast<std::uint64_t>(&ts);
    flags |= IORING_ENTER_EXT_ARG;
    argp = &arg;
    arg_bytes = sizeof arg;
  }
  const long r =
      ::syscall(__NR_io_uring_enter, enter_fd_, to_submit, wait_for, flags, argp, arg_bytes);
  return r < 0 ? -errno : 0;
}

bool ring::next_completion(completion& out) {
  // A plain read is enough, as only this side writes the completion head.
  const unsigned head = *cq_head_;
  if (head == load_acquire(cq_tail_)) return false;
  const io_uring_cqe& cqe = cqes_[head & cq_mask_];
  out = {cqe.user_data, cqe.res, cqe.flags};
  // Must follow the copy: once the head moves on, the kernel may reuse the slot.
  store_release(cq_head_, head + 1);
  return true;
}

buffer_ring::~buffer_ring() {
  if (buffers_ != nullptr) ::munmap(buffers_, buffers_bytes_);
  if (ring_ != nullptr) ::munmap(ring_, ring_bytes_);
}

// On failure, whatever was mapped stays in the members for the destructor to release.
int buffer_ring::open(ring& r, std::uint16_t group, unsigned count, std::size_t size) {
  ring_bytes_ = count * sizeof(io_uring_buf);
  void* p =
      ::mmap(nullptr, ring_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return -errno;
  ring_ = static_cast<io_uring_buf_ring*>(p);
  // Pages of buffers are touched only as the kernel first fills them.
  buffers_bytes_ = count * size;
  p = ::mmap(nullptr, buffers_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return -errno;
  buffers_ = static_cast<char*>(p);
  size_ = size;
  // Valid only for a power of two: with 8 buffers the mask is 7, and tail 9 lands in slot 1.
  mask_ = count - 1;

  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<std::uint64_t>(ring_);
  reg.ring_entries = count;
  reg.bgid = group;
  if (const int e = r.register_op(IORING_REGISTER_PBUF_RING, &reg, 1); e < 0) return e;
  // give_back relies on `size_`, `mask_` and both mappings, so they are all set by now.
  for (unsigned id = 0; id < count; ++id) give_back(static_cast<std::uint16_t>(id));
  return 0;
}

// Clearing the pointers is what makes the destructor skip both mappings; data and give_back must
// not be used afterwards.
void buffer_ring::keep_mapped() {
  ring_ = nullptr;
  buffers_ = nullptr;
}

void buffer_ring::give_back(std::uint16_t id) {
  // Not `ring_->bufs`: the kernel header declares it behind an empty struct, which takes a byte
  // in C++ and so moves the array.
  io_uring_buf& b = reinterpret_cast<io_uring_buf*>(ring_)[tail_ & mask_];
  // Fields are set one by one because the shared tail occupies the last two bytes of entry 0;
  // assigning a whole entry there would overwrite it.
  b.addr = reinterpret_cast<std::uint64_t>(data(id));
  b.len = static_cast<std::uint32_t>(size_);
  b.bid = id;
  ++tail_;
  // The release store comes last, so the kernel sees a complete entry once it sees the new tail.
  // The 16-bit tail wraps from 65535 to 0 without skipping a slot, as the power-of-two count
  // divides 65536.
  std::atomic_ref<std::uint16_t>(ring_->tail).store(tail_, std::memory_order_release);
}

}  // namespace platform::http::uring
