// Runs a command where io_uring is forbidden, as a container runtime's default seccomp profile
// forbids it:
//   no_io_uring [--errno EPERM|ENOSYS] command [argument...]
// Installs a seccomp filter under which io_uring_setup, io_uring_enter and io_uring_register
// fail with the given error (EPERM by default; ENOSYS is what a kernel without io_uring says),
// then replaces itself with the command. Everything else is allowed.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

#if defined(__x86_64__)
constexpr unsigned this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned this_arch = AUDIT_ARCH_AARCH64;
#else
#error "no_io_uring knows the audit architecture of x86-64 and AArch64 only"
#endif

int usage() {
  std::fprintf(stderr, "usage: no_io_uring [--errno EPERM|ENOSYS] command [argument...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  unsigned error = EPERM;
  if (argc > 2 && std::strcmp(argv[1], "--errno") == 0) {
    if (std::strcmp(argv[2], "EPERM") == 0) {
      error = EPERM;
    } else if (std::strcmp(argv[2], "ENOSYS") == 0) {
      error = ENOSYS;
    } else {
      return usage();
    }
    first = 3;
  }
  if (first >= argc) return usage();

  const unsigned refuse = SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA);
  sock_filter filter[] = {
      // Calls of another architecture (a 32-bit program, say) are left alone: the command
      // this wraps is one of this build's.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_register, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, refuse),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without this only a privileged process may install a filter.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("no_io_uring: seccomp");
    return 1;
  }
  ::execvp(argv[first], argv + first);
  std::fprintf(stderr, "no_io_uring: %s: %s\n", argv[first], std::strerror(errno));
  return 127;
}
