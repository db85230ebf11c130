// A parent that puts filters of its own on the command before starting it,
// as a sandbox or a container runtime may, for the confinement tests:
//
//   filtering_parent MODE COMMAND [ARGUMENT...]
//
// MODE is one of
//   refuse           seccomp and prctl(PR_SET_SECCOMP) fail with EPERM;
//   full             the kernel's room for filters is used up;
//   no-kill-process  seccomp's question about the actions it offers fails
//                    with EINVAL, as on kernels before 4.14, which cannot
//                    kill a whole process from a filter;
//   no-kill-action   the same question fails with EOPNOTSUPP, as on a kernel
//                    that knows the question but not that action;
//   no-filter-mode   installing a filter fails with EINVAL, by seccomp and by
//                    prctl alike, as on a kernel with seccomp but no filters;
//   reject-program   installing a filter with seccomp fails with EINVAL, as
//                    when the kernel rejects the program, while prctl shows
//                    that filters exist;
//   no-seccomp-call  every seccomp call fails with ENOSYS, as if the kernel
//                    had none, while prctl shows that it has;
//   no-seccomp       every seccomp call fails with ENOSYS and prctl's
//                    question about seccomp with EINVAL, as on a kernel
//                    built without seccomp or under qemu's user mode;
//   no-privs-lock    prctl(PR_SET_NO_NEW_PRIVS) fails with EPERM;
// Every other call is allowed. The command's own filter comes on top.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "filtering_parent: %s: %s\n", what, std::strerror(errno));
    _exit(125);
}

// A filter allowing every call, of length instructions.
bool install_allowing(unsigned short length)
{
    std::vector<sock_filter> program(length, sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0));
    program.back() = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    sock_fprog filter{length, program.data()};
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

// Makes call fail with error, where its first argument is as check says
// (when there is a check).
void refuse_call(scmp_filter_ctx filter, int error, int call, const scmp_arg_cmp* check)
{
    if (seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(static_cast<unsigned>(error)), call, check ? 1 : 0, check) != 0)
        fail("refusing filter");
}

void refuse_only(int error, int call, const scmp_arg_cmp* check)
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (!filter)
        fail("seccomp_init");
    refuse_call(filter, error, call, check);
    if (seccomp_load(filter) != 0)
        fail("refusing filter");
    seccomp_release(filter);
}

void refuse(int error, const scmp_arg_cmp* seccomp_check, bool prctl_too)
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (!filter)
        fail("seccomp_init");
    const int action = SCMP_ACT_ERRNO(static_cast<unsigned>(error));
    const scmp_arg_cmp setting_seccomp{0, SCMP_CMP_EQ, PR_SET_SECCOMP, 0};
    if (seccomp_rule_add_array(filter, action, SCMP_SYS(seccomp), seccomp_check ? 1 : 0, seccomp_check) != 0 ||
        (prctl_too && seccomp_rule_add_array(filter, action, SCMP_SYS(prctl), 1, &setting_seccomp) != 0) ||
        seccomp_load(filter) != 0)
        fail("refusing filter");
    seccomp_release(filter);
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: filtering_parent MODE COMMAND [ARGUMENT...]\n");
        return 125;
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        fail("no_new_privs");
    const char* mode = argv[1];
    if (std::strcmp(mode, "refuse") == 0) {
        refuse(EPERM, nullptr, true);
    } else if (std::strcmp(mode, "no-kill-process") == 0 || std::strcmp(mode, "no-kill-action") == 0) {
        const scmp_arg_cmp asking{0, SCMP_CMP_EQ, SECCOMP_GET_ACTION_AVAIL, 0};
        refuse(std::strcmp(mode, "no-kill-process") == 0 ? EINVAL : EOPNOTSUPP, &asking, false);
    } else if (std::strcmp(mode, "no-filter-mode") == 0 || std::strcmp(mode, "reject-program") == 0) {
        const scmp_arg_cmp installing{0, SCMP_CMP_EQ, SECCOMP_SET_MODE_FILTER, 0};
        refuse(EINVAL, &installing, std::strcmp(mode, "no-filter-mode") == 0);
    } else if (std::strcmp(mode, "no-seccomp-call") == 0) {
        refuse(ENOSYS, nullptr, false);
    } else if (std::strcmp(mode, "no-seccomp") == 0) {
        scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
        if (!filter)
            fail("seccomp_init");
        const scmp_arg_cmp asking{0, SCMP_CMP_EQ, PR_GET_SECCOMP, 0};
        refuse_call(filter, ENOSYS, SCMP_SYS(seccomp), nullptr);
        refuse_call(filter, EINVAL, SCMP_SYS(prctl), &asking);
        if (seccomp_load(filter) != 0)
            fail("refusing filter");
        seccomp_release(filter);
    } else if (std::strcmp(mode, "no-privs-lock") == 0) {
        const scmp_arg_cmp locking{0, SCMP_CMP_EQ, PR_SET_NO_NEW_PRIVS, 0};
        refuse_only(EPERM, SCMP_SYS(prctl), &locking);
    } else if (std::strcmp(mode, "full") == 0) {
        // The largest filters that still fit, then smaller ones, until not
        // even the shortest does.
        for (unsigned short length = BPF_MAXINSNS; length > 0; length /= 2)
            while (install_allowing(length)) {
            }
        if (errno != ENOMEM)
            fail("filling the room for filters");
    } else {
        std::fprintf(stderr, "filtering_parent: unknown mode %s\n", mode);
        return 125;
    }
    execv(argv[2], argv + 2);
    fail(argv[2]);
}
