// slowfs: a read-only FUSE passthrough that answers every lookup, attribute
// query and directory read only after a fixed delay, to stand in for a
// network file system where each of those is a round trip.
//
//   slowfs SOURCE MOUNTPOINT [-o delay_us=N] [FUSE options]
//
// The delay defaults to 200 microseconds (a LAN round trip). The kernel's
// attribute, entry and negative-entry caches are turned off, so every status
// query a program makes reaches this process and pays the delay again. In
// this high-level interface the kernel's lookups arrive as getattr calls on
// the path, so lookups and attribute queries are delayed alike; readdir is
// delayed once per batch the kernel asks for. Requests are served by several
// threads (`-o max_threads=N`), so concurrent queries wait concurrently, as
// they would on a network.
//
// Build: gcc -O2 -Wall slowfs.c $(pkg-config --cflags --libs fuse3) -o slowfs
// Unmount: umount MOUNTPOINT (as root) or fusermount3 -u MOUNTPOINT.

#define FUSE_USE_VERSION 35
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

struct options {
    unsigned delay_us;
};

static struct options options = {.delay_us = 200};
static int source_fd = -1;

static const struct fuse_opt option_spec[] = {
    {"delay_us=%u", offsetof(struct options, delay_us), 0},
    FUSE_OPT_END,
};

static void wait_round_trip(void) {
    if (options.delay_us == 0) return;
    struct timespec left = {.tv_sec = options.delay_us / 1000000,
                            .tv_nsec = (long)(options.delay_us % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// FUSE paths start with '/'; below the source they are relative to it.
static const char* relative(const char* path) {
    while (*path == '/') ++path;
    return *path ? path : ".";
}

static void* slow_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    (void)conn;
    cfg->use_ino = 1;
    cfg->readdir_ino = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->kernel_cache = 0;
    return NULL;
}

static int slow_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    (void)fi;
    wait_round_trip();
    return fstatat(source_fd, relative(path), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

static int slow_readlink(const char* path, char* buf, size_t size) {
    if (size == 0) return -EINVAL;
    const ssize_t n = readlinkat(source_fd, relative(path), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

static int slow_opendir(const char* path, struct fuse_file_info* fi) {
    const int fd = openat(source_fd, relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        const int err = errno;
        close(fd);
        return -err;
    }
    fi->fh = (uint64_t)(uintptr_t)dir;
    return 0;
}

// Entries go out with their offsets, so the kernel asks again for each
// batch and every batch pays the delay.
static int slow_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                        struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)path;
    (void)flags;
    DIR* dir = (DIR*)(uintptr_t)fi->fh;
    wait_round_trip();
    seekdir(dir, offset);
    for (;;) {
        errno = 0;
        struct dirent* e = readdir(dir);
        if (!e) return errno ? -errno : 0;
        struct stat st = {.st_ino = e->d_ino, .st_mode = (mode_t)DTTOIF(e->d_type)};
        if (filler(buf, e->d_name, &st, telldir(dir), 0) != 0) return 0;
    }
}

static int slow_releasedir(const char* path, struct fuse_file_info* fi) {
    (void)path;
    closedir((DIR*)(uintptr_t)fi->fh);
    return 0;
}

static int slow_open(const char* path, struct fuse_file_info* fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    const int fd = openat(source_fd, relative(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int slow_read(const char* path, char* buf, size_t size, off_t offset,
                     struct fuse_file_info* fi) {
    (void)path;
    const ssize_t n = pread((int)fi->fh, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int slow_release(const char* path, struct fuse_file_info* fi) {
    (void)path;
    close((int)fi->fh);
    return 0;
}

static int slow_statfs(const char* path, struct statvfs* st) {
    (void)path;
    return fstatvfs(source_fd, st) == 0 ? 0 : -errno;
}

static const struct fuse_operations operations = {
    .init = slow_init,
    .getattr = slow_getattr,
    .readlink = slow_readlink,
    .opendir = slow_opendir,
    .readdir = slow_readdir,
    .releasedir = slow_releasedir,
    .open = slow_open,
    .read = slow_read,
    .release = slow_release,
    .statfs = slow_statfs,
};

int main(int argc, char* argv[]) {
    if (argc < 3 || argv[1][0] == '-') {
        fprintf(stderr, "usage: slowfs SOURCE MOUNTPOINT [-o delay_us=N] [FUSE options]\n");
        return 2;
    }
    source_fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (source_fd < 0) {
        fprintf(stderr, "slowfs: cannot open %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    // The source is ours; FUSE sees the program name and what follows it.
    argv[1] = argv[0];
    struct fuse_args args = FUSE_ARGS_INIT(argc - 1, argv + 1);
    if (fuse_opt_parse(&args, &options, option_spec, NULL) != 0) return 2;
    fuse_opt_add_arg(&args, "-oro");
    const int status = fuse_main(args.argc, args.argv, &operations, NULL);
    fuse_opt_free_args(&args);
    return status;
}
