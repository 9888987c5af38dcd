// needs: linux
/* A preload library that records where a process tries to connect and which
 * programs it starts, for tests that check a process's own sockets.
 *
 * With QV_CONNECT_LOG naming a file, every connect(), every sendto() and
 * sendmsg() with a destination address, and every program started through
 * execve()/execv()/execvp()/execvpe()/posix_spawn()/posix_spawnp() appends
 * one line to that file:
 *
 *   connect inet 192.0.2.1 80
 *   sendto inet6 ::1 53
 *   connect unix /run/x.sock
 *   exec /usr/bin/snmpget -v2c 127.0.0.1 1.3.6.1.2.1.1.5.0
 *
 * Each line is one write() to a file opened with O_APPEND, so lines of
 * several threads do not mix. In a program's name and arguments a space or
 * a control character is written as \xNN, so every word stays one word. The calls themselves are passed on unchanged.
 * Load with LD_PRELOAD=.../connect_log.so. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define LINE_MAX_BYTES 4096

static void append_line(const char* line, size_t length) {
    const char* path = getenv("QV_CONNECT_LOG");
    if (!path || !*path) return;
    int saved = errno;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t ignored = write(fd, line, length);
        (void)ignored;
        close(fd);
    }
    errno = saved;
}

static void log_address(const char* call, const struct sockaddr* address, socklen_t length) {
    char line[LINE_MAX_BYTES];
    char text[INET6_ADDRSTRLEN] = "?";
    int n = 0;
    if (!address || length < (socklen_t)sizeof(sa_family_t)) return;
    if (address->sa_family == AF_INET && length >= (socklen_t)sizeof(struct sockaddr_in)) {
        const struct sockaddr_in* in = (const struct sockaddr_in*)address;
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        n = snprintf(line, sizeof line, "%s inet %s %u\n", call, text, (unsigned)ntohs(in->sin_port));
    } else if (address->sa_family == AF_INET6 && length >= (socklen_t)sizeof(struct sockaddr_in6)) {
        const struct sockaddr_in6* in6 = (const struct sockaddr_in6*)address;
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        n = snprintf(line, sizeof line, "%s inet6 %s %u\n", call, text, (unsigned)ntohs(in6->sin6_port));
    } else if (address->sa_family == AF_UNIX) {
        const struct sockaddr_un* un = (const struct sockaddr_un*)address;
        size_t path_bytes = length > offsetof(struct sockaddr_un, sun_path) ? length - offsetof(struct sockaddr_un, sun_path) : 0;
        if (path_bytes > sizeof un->sun_path) path_bytes = sizeof un->sun_path;
        /* An abstract socket starts with a NUL byte: shown with a leading '@'. */
        if (path_bytes > 0 && un->sun_path[0] == '\0')
            n = snprintf(line, sizeof line, "%s unix @%.*s\n", call, (int)(path_bytes - 1), un->sun_path + 1);
        else
            n = snprintf(line, sizeof line, "%s unix %.*s\n", call, (int)strnlen(un->sun_path, path_bytes), un->sun_path);
    } else {
        n = snprintf(line, sizeof line, "%s family-%d\n", call, (int)address->sa_family);
    }
    if (n > 0) append_line(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

/* Appends `text` to line[*used...], a control character or a space inside
 * an argument as \xNN, so that one start is one line of words. */
static void append_word(char* line, size_t size, size_t* used, const char* text) {
    static const char HEX[] = "0123456789abcdef";
    for (const unsigned char* c = (const unsigned char*)text; *c && *used + 5 < size; ++c) {
        if (*c <= 0x20 || *c == 0x7f) {
            line[(*used)++] = '\\';
            line[(*used)++] = 'x';
            line[(*used)++] = HEX[*c >> 4];
            line[(*used)++] = HEX[*c & 15];
        } else {
            line[(*used)++] = (char)*c;
        }
    }
}

static void log_exec(const char* program, char* const argv[]) {
    char line[LINE_MAX_BYTES];
    size_t used = 5;
    memcpy(line, "exec ", 5);
    append_word(line, sizeof line, &used, program ? program : "(null)");
    /* argv[0] is the program again: the arguments follow. */
    for (int i = 1; argv && argv[i] && used + 6 < sizeof line; ++i) {
        line[used++] = ' ';
        append_word(line, sizeof line, &used, argv[i]);
    }
    line[used++] = '\n';
    append_line(line, used);
}

#define NEXT(name, type) ((type)dlsym(RTLD_NEXT, name))

int connect(int fd, const struct sockaddr* address, socklen_t length) {
    log_address("connect", address, length);
    return NEXT("connect", int (*)(int, const struct sockaddr*, socklen_t))(fd, address, length);
}

ssize_t sendto(int fd, const void* buffer, size_t size, int flags, const struct sockaddr* address, socklen_t length) {
    if (address) log_address("sendto", address, length);
    return NEXT("sendto", ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t))(
        fd, buffer, size, flags, address, length);
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
    if (message && message->msg_name) log_address("sendmsg", (const struct sockaddr*)message->msg_name, message->msg_namelen);
    return NEXT("sendmsg", ssize_t (*)(int, const struct msghdr*, int))(fd, message, flags);
}

int sendmmsg(int fd, struct mmsghdr* messages, unsigned int count, int flags) {
    for (unsigned int i = 0; messages && i < count; ++i)
        if (messages[i].msg_hdr.msg_name)
            log_address("sendmmsg", (const struct sockaddr*)messages[i].msg_hdr.msg_name, messages[i].msg_hdr.msg_namelen);
    return NEXT("sendmmsg", int (*)(int, struct mmsghdr*, unsigned int, int))(fd, messages, count, flags);
}

int execve(const char* program, char* const argv[], char* const envp[]) {
    log_exec(program, argv);
    return NEXT("execve", int (*)(const char*, char* const[], char* const[]))(program, argv, envp);
}

int execv(const char* program, char* const argv[]) {
    log_exec(program, argv);
    return NEXT("execv", int (*)(const char*, char* const[]))(program, argv);
}

int execvp(const char* program, char* const argv[]) {
    log_exec(program, argv);
    return NEXT("execvp", int (*)(const char*, char* const[]))(program, argv);
}

int execvpe(const char* program, char* const argv[], char* const envp[]) {
    log_exec(program, argv);
    return NEXT("execvpe", int (*)(const char*, char* const[], char* const[]))(program, argv, envp);
}

int posix_spawn(pid_t* pid, const char* program, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    log_exec(program, argv);
    return NEXT("posix_spawn", int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                                       const posix_spawnattr_t*, char* const[], char* const[]))(
        pid, program, actions, attributes, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* program, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    log_exec(program, argv);
    return NEXT("posix_spawnp", int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                                        const posix_spawnattr_t*, char* const[], char* const[]))(
        pid, program, actions, attributes, argv, envp);
}
