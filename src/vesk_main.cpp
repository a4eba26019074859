// Start-up: the command line, one-shot modes, the pid file, the fork, and the three processes.
#include "vesk_main.hpp"

#include <fcntl.h>
#include <glob.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "encoding.hpp"
#include "hostevents/hostevents.h"
#include "string_list.hpp"
#include "vesk_child.hpp"
#include "vesk_clock.hpp"
#include "vesk_config.hpp"
#include "vesk_config_file.hpp"
#include "vesk_core.hpp"
#include "vesk_customs_core.hpp"
#include "vesk_docker_core.hpp"
#include "vesk_log.hpp"
#include "vesk_mysqlclient.hpp"
#include "vesk_postgreclient.hpp"

namespace {

void on_kill(int) { stop = 1; }

// One-shot System V semantics: the first signal sets `stop` and restores the default
// action, so a second one of the same kind takes it. Interrupted calls are not restarted.
void install_stop_handler(int sig)
{
    struct sigaction sa {};
    sa.sa_handler = on_kill;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(sig, &sa, nullptr);
}

// One agent at a time: the parent holds an exclusive lock for its life. A second one
// started with the same settings would otherwise take over the pid file and remove it
// at its end. The lock is on a file of root's alone, not on the pid file: that one is
// readable by everyone, and a lock can be taken through a read-only descriptor, so
// any user could take it when the agent ends uncleanly and keep every later start
// from running. The lock file stays when the agent ends: removing it could leave two
// agents locking two files.
class agent_lock {
public:
    enum class lock_result { locked, held, failed };

    // Opens and locks the lock file; a failure other than a lock held elsewhere is
    // reported, and the agent goes on without a lock or a pid file.
    lock_result lock(const char *lock_path, const char *pid_path)
    {
        lock_path_ = lock_path;
        pid_path_ = pid_path;
        for (int attempt = 0; attempt < 3; attempt++) {
            unique_fd fd(open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd) return failed("cannot open lock file");
            // Only root writes there, and the agent makes the file root's alone: any
            // other file was put there by hand, and if others may open it, its lock
            // means nothing. It is replaced.
            if (!private_file(fd.get())) {
                if (names(lock_path_, fd.get())) unlink(lock_path_);
                continue;
            }
            if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
                return errno == EWOULDBLOCK ? lock_result::held : failed("cannot lock");
            // Another start may have replaced the file between our open and our lock:
            // the lock counts only on the file the path still names.
            if (names(lock_path_, fd.get())) {
                lock_ = std::move(fd);
                return lock_result::locked;
            }
        }
        errno = EAGAIN;
        return failed("cannot lock");
    }
    // The pid file, readable by everyone: written only under the lock.
    void write()
    {
        if (!lock_) return;
        unique_fd fd(open(pid_path_, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        char text[16];
        int n = snprintf(text, sizeof text, "%u", static_cast<unsigned>(getpid()));
        if (!fd || ftruncate(fd.get(), 0) != 0 || pwrite(fd.get(), text, static_cast<size_t>(n), 0) != n) {
            fprintf(stderr, "cannot write pid file %s: %s\n", pid_path_, strerror(errno));
            return;
        }
        pid_ = std::move(fd);
    }
    // Removes the pid file, only when it is still the one this process wrote, then
    // lets the lock go.
    void remove()
    {
        if (pid_ && names(pid_path_, pid_.get())) unlink(pid_path_);
        forget();
    }
    // In a child: the lock stays with the parent alone.
    void forget()
    {
        pid_.reset();
        lock_.reset();
    }

private:
    lock_result failed(const char *what)
    {
        fprintf(stderr, "%s %s: %s\n", what, lock_path_, strerror(errno));
        return lock_result::failed;
    }
    static bool private_file(int fd)
    {
        struct stat st {};
        return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
               st.st_nlink == 1;
    }
    static bool names(const char *path, int fd)
    {
        struct stat held {}, named {};
        return fstat(fd, &held) == 0 && lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
               held.st_ino == named.st_ino;
    }

    unique_fd lock_, pid_;
    const char *lock_path_ = "";
    const char *pid_path_ = "";
};

agent_lock the_agent_lock;

// The child's own stop (its scripts killed) takes a moment, and a service manager
// kills whatever is left of the agent as soon as the parent has gone: the parent
// waits for the child, for a while at most.
constexpr int64_t kChildStopMs = 2000;

void wait_child(pid_t pid)
{
    int64_t deadline = vesk_mono_ms() + kChildStopMs;
    while (waitpid(pid, nullptr, WNOHANG) == 0 && vesk_mono_ms() < deadline) usleep(5000);
}

pid_t reap_nohang(pid_t pid, int *status)
{
    pid_t r;
    while ((r = waitpid(pid, status, WNOHANG)) < 0 && errno == EINTR) {}
    return r;
}

// How a child ended, as waitpid told it.
std::string child_end_text(int status)
{
    char text[96];
    if (WIFSIGNALED(status))
        snprintf(text, sizeof text, "killed by signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
    else
        snprintf(text, sizeof text, "exit status %d", WEXITSTATUS(status));
    return text;
}

// In a child: SIGUSR1 comes when the parent ends, however it ends (killed, or a fatal
// error that skips its shutdown), and stops the child like a stop signal, so it never
// outlives the parent and its own stop kills its scripts. A signal of its own: a
// second SIGTERM after the parent's would take the default action mid-stop.
void end_with_parent(pid_t parent)
{
    struct sigaction sa {};
    sa.sa_handler = on_kill;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGUSR1);
    if (getppid() != parent) stop = 1; // it ended before the line above
}

child_keeper the_child;
pid_t agent_pid;

// Script counters make the child a customs child; otherwise it is the docker child.
bool customs_configured() { return stats.ncustom_counters || stats.nmulticustom_counters; }

// Forks the agent's child; as fork, 0 in the child. A customs child gets a link of its
// own to the parent. Other threads of the parent may be writing a line: the streams'
// locks are held across the fork, so that the child gets them free.
pid_t fork_child(bool customs)
{
    std::pair<unique_fd, unique_fd> link;
    if (customs) link = customs_link_pair();
    fflush(nullptr);
    flockfile(stdout);
    flockfile(stderr);
    pid_t pid = fork();
    funlockfile(stderr);
    funlockfile(stdout);
    if (pid >= 0 && customs) customs_link = std::move(pid > 0 ? link.first : link.second);
    return pid;
}

// In the child: its body; the exit status. A child started `again` comes from the
// running parent: of the parent's descriptors (services, the kill watch, plug-ins)
// it keeps none but its link, so none of their peers waits on a copy it holds.
int run_child(bool customs, bool again)
{
    the_agent_lock.forget();
    if (again) vesk_close_fds_but(customs ? customs_link.get() : -1);
    end_with_parent(agent_pid);
    if (!customs) {
        dockerThread();
        return 0;
    }
    printf("[%d] Forked CUSTOMS child\n", getpid());
    return childThread();
}

// A new child in place of one that failed. It is forked from the running parent,
// whose threads (the mounts' pool, the kill watch) it never uses: it runs only its
// own body and ends without the parent's exit handlers, which would wait on them.
pid_t restart_child()
{
    const bool customs = customs_configured();
    pid_t pid = fork_child(customs);
    if (pid == 0) {
        int status = run_child(customs, true);
        fflush(nullptr);
        _exit(status);
    }
    if (pid > 0 && !customs) printf("Successfully forked docker child pid = %d\n", pid);
    return pid;
}

void remove_pid_file()
{
    if (config.debug) printf("removing pid\n");
    the_agent_lock.remove();
}

void print_banner()
{
    time_t now = time(nullptr);
    tzset();
    struct tm tm {};
    localtime_r(&now, &tm);
    printf("[%d-%02d-%02d %02d:%02d:%02d %s] vesk v%s started\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, tzname[0], VESK_VERSION);
}

// A system counter run once in its own registry slot: init, update and dump, then free.
void run_counter_once(int slot)
{
    const mycustom_ops &ops = core_counter_ops(slot);
    vesk_mycustom_counter *c = &stats.core_counters[slot];
    mycustom_set(c, nullptr,
                 {.init = ops.init, .update = ops.update, .tobson = ops.tobson, .dump = ops.dump, .free = ops.free});
    if (c->init) c->init(c);
    if (c->update) c->update(c);
    if (c->dump) c->dump(c);
    if (c->free) c->free(c);
}

// The value after an option; none when the option is the last argument.
const char *option_value(int argc, char **argv, int &i)
{
    if (i + 1 >= argc) {
        printf("Option %s needs a value, ignored\n", argv[i]);
        return nullptr;
    }
    return argv[++i];
}

void set_log_level(const char *word)
{
    char level[32];
    vesk_copy(level, word);
    if (strcmp(level, "debug") == 0) {
        config.log_level = LOG_LEVEL_DEBUG;
        config.debug = 1;
    } else if (strcmp(level, "info") == 0) {
        config.log_level = LOG_LEVEL_INFO;
    } else if (strcmp(level, "warning") == 0) {
        config.log_level = LOG_LEVEL_WARNING;
    } else if (strcmp(level, "error") == 0) {
        config.log_level = LOG_LEVEL_ERROR;
    } else {
        _vesk_log(LOG_LEVEL_WARNING, "\33[0;35m[warn] unknown log-level '%s', using 'info'\33[0;0m\n", level);
        config.log_level = LOG_LEVEL_INFO;
    }
}

void set_debug_modules(const char *list)
{
    printf("debugging modules: %s\n", list);
    const char *p = list;
    for (;;) {
        const char *comma = strchr(p, ',');
        std::string word(p, comma ? static_cast<size_t>(comma - p) : strlen(p));
        if (word == "multi" || word == "mc")
            config.mod_debug |= VESK_DEBMOD_MULTI;
        else if (word == "custom")
            config.mod_debug |= VESK_DEBMOD_CUSTOM;
        else if (word == "procsys")
            config.mod_debug |= VESK_DEBMOD_PROCSYS;
        else
            printf("[warning] unknown module '%s' in --debmod, ignoring\n", word.c_str());
        if (!comma) break;
        p = comma + 1;
    }
}

} // namespace

void print_help()
{
    printf("VESK %s\n", VESK_VERSION);
    printf("Build on: %s\n", VESK_BUILD_ON);
    printf("  -h       print this message\n");
    printf("  -v       print version\n");
    printf("  --osver  print OS version\n");
    printf("  --debug  enable debug info\n");
    printf("  --config set config file (/etc/vesk.conf by default)\n");
    printf("  --conf-glob\tpattern for multi-config (/etc/vesk.d/*.conf by default)\n");
    printf("  --ifs    print net interfaces stats\n");
    printf("  --sock   print sockets stats\n");
}

void print_osversion() { run_counter_once(CORE_OS); }
void print_ifsstats() { run_counter_once(CORE_NET); }
void print_sockstats() { run_counter_once(CORE_SOCKET); }

void cat_file(const char *file_name)
{
    FILE *f = fopen(file_name, "r");
    if (!f) return;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, n, stdout);
    fclose(f);
}

void cat_all_configs()
{
    printf("--- %s:\n", config.configFile);
    cat_file(config.configFile);
    glob_t g{};
    if (glob(config.extConfigPattern, 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; i++) {
            printf("\n--- %s:\n", g.gl_pathv[i]);
            cat_file(g.gl_pathv[i]);
        }
    }
    globfree(&g);
}

void run_config_editor(const char *file_name)
{
    fflush(nullptr);
    const char *editor = getenv("EDITOR");
    if (editor && *editor) execlp(editor, editor, file_name, static_cast<char *>(nullptr));
    for (const char *e : {"nano", "vim", "vi"}) execlp(e, e, file_name, static_cast<char *>(nullptr));
    printf("error: cannot call 'nano', 'vim' or 'vi'\n");
    exit(0);
}

long long validate_config_file(const char *file_name)
{
    return ValidateConfName(he_string{file_name, static_cast<ptrdiff_t>(strlen(file_name))});
}

int parse_options(int argc, char **argv)
{
    config.log_level = LOG_LEVEL_WARNING;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *v = nullptr;
        if (strcmp(a, "-h") == 0) {
            print_help();
            exit(0);
        } else if (strcmp(a, "-v") == 0) {
            printf("%s\n", VESK_VERSION);
            printf("Build on: %s\n", VESK_BUILD_ON);
            exit(0);
        } else if (strcmp(a, "--log-level") == 0) {
            if ((v = option_value(argc, argv, i))) set_log_level(v);
        } else if (strcmp(a, "--osver") == 0) {
            print_osversion();
            exit(0);
        } else if (strcmp(a, "--debug") == 0) {
            config.log_level = LOG_LEVEL_DEBUG;
            config.debug = 1;
        } else if (strcmp(a, "--dump") == 0) {
            config.dump_packages = 1;
        } else if (strcmp(a, "-e") == 0) {
            run_config_editor(config.configFile);
        } else if (strcmp(a, "-l") == 0) {
            cat_all_configs();
            exit(0);
        } else if (strcmp(a, "--no-oom") == 0) {
            config.oom_watcher = 0;
            _vesk_log(LOG_LEVEL_INFO, "\33[0;32m[info] OOM watcher is off\33[0;0m\n");
        } else if (strcmp(a, "--debmod") == 0) {
            // The list is taken only when it is not itself an option.
            if (i + 1 < argc && argv[i + 1][0] && argv[i + 1][0] != '-') set_debug_modules(argv[++i]);
        } else if (strcmp(a, "--conf-glob") == 0) {
            if ((v = option_value(argc, argv, i))) {
                vesk_copy(config.extConfigPattern, v);
                printf("Ext config pattern: %s\n", config.extConfigPattern);
            }
        } else if (strcmp(a, "--procfs") == 0) {
            if ((v = option_value(argc, argv, i))) {
                vesk_copy(config.procFsPath, v);
                printf("procfs path: %s\n", config.procFsPath);
            }
        } else if (strcmp(a, "--sysfs") == 0) {
            if ((v = option_value(argc, argv, i))) {
                vesk_copy(config.sysFsPath, v);
                printf("sysfs path: %s\n", config.sysFsPath);
            }
        } else if (strcmp(a, "--config") == 0) {
            if ((v = option_value(argc, argv, i))) {
                vesk_copy(config.configFile, v);
                printf("Config file: %s\n", config.configFile);
            }
        } else if (strcmp(a, "--ifs") == 0) {
            print_ifsstats();
            exit(0);
        } else if (strcmp(a, "--sock") == 0) {
            print_sockstats();
            exit(0);
        } else if (strcmp(a, "--showconfig") == 0) {
            config.showconfigonly = 1;
        } else if (strcmp(a, "-t") == 0) {
            if (i + 1 < argc) {
                vesk_strlcpy(config.configFile, argv[i + 1], 257);
                validate_config_file(config.configFile);
            } else {
                ValidateConfig();
            }
            exit(0);
        } else {
            printf("Unknown option %s\n", a);
        }
    }
    return 0;
}

void parentThread(pid_t pid)
{
    the_child.pid = pid;
    the_child.started_ms = vesk_mono_ms();
    if (config.mysql_on) {
        printf("Mysql is on\n");
        if (vesk_mysql_load()) printf("Mysql found and loaded = %s\n", config.mysql_lib);
    }
    if (config.postgre_on) {
        printf("Postgre is on\n");
        if (vesk_postgre_load()) printf("Postgre found and loaded = %s\n", config.postgre_lib);
    }
    setCoreCounters();
    initPlugins();
    initCounters(time(nullptr));
    main_loop(tend_children);
    freeCounters();
    if (config.plugins_on) unloadPlugins();
    if (config.known_plugins) {
        str_list_free(config.known_plugins);
        config.known_plugins = nullptr;
    }
    // Both children stop with the parent: a docker child left behind would stream on
    // for nobody.
    if (the_child.pid != 0) {
        printf("Killing child...\n");
        kill(the_child.pid, SIGTERM);
        wait_child(the_child.pid);
    }
    if (config.mysql_handle) {
        printf("Closing libmysql\n");
        vesk_mysql_unload();
    }
    if (config.postgre_handle) {
        printf("Closing libpq\n");
        vesk_postgre_unload();
    }
    if (config.docker) {
        if (vesk_docker_count(config.docker) && config.debug) printf("Freeing docker-related structures\n");
        // The docker child removes the table when it stops, but a customs child never
        // does: the parent removes it in either case.
        vesk_docker_remove_table();
    }
    for (size_t i = 0; i < config.extConfigFiles.size(); i++)
        printf("Freeing [%d] %s\n", static_cast<int>(i), config.extConfigFiles[i].c_str());
    config.extConfigFiles.clear();
    remove_pid_file();
}

int childThread()
{
    if (initCustomsCounters(time(nullptr)) != 0) {
        fprintf(stderr, "[error] [pid %d] could not initialize custom counters, exiting with code 2\n", getpid());
        return 2;
    }
    sleep(1);
    customs_loop();
    freeCustomsCounters();
    return 0;
}

void dockerThread()
{
    sleep(1);
    if (stop) {
        vesk_docker_remove_table();
        return;
    }
    // The table came with the fork; none when no memory could be had for it.
    if (!config.docker) {
        printf("[docker-child] no container table, nothing to do\n");
        return;
    }
    // The parent may have added containers during this first second: keep them.
    printf("[docker-child] shmat() succeeded key = %d\n", vesk_docker_table_key());
    docker_loop();
}

void tend_child(child_keeper &k, int64_t now_ms)
{
    int status = 0;
    if (k.pid > 0 && k.reap(k.pid, &status) == k.pid) {
        const bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        k.restart = failed && k.start;
        std::string next;
        if (k.restart) {
            const int64_t s = (std::max<int64_t>(k.started_ms + kChildRestartMs - now_ms, 0) + 999) / 1000;
            next = s > 0 ? "; a new one starts in " + std::to_string(s) + " s" : "; a new one starts now";
        }
        printf("%s child %d ended: %s%s\n", k.name, static_cast<int>(k.pid), child_end_text(status).c_str(),
               next.c_str());
        k.pid = 0;
    }
    if (k.pid == 0 && k.restart && !stop && now_ms - k.started_ms >= kChildRestartMs) {
        k.started_ms = now_ms;
        pid_t pid = k.start();
        if (pid > 0) {
            k.pid = pid;
            k.restart = false;
        } else {
            printf("%s child: cannot fork (%s), trying again in %lld s\n", k.name, strerror(errno),
                   static_cast<long long>(kChildRestartMs / 1000));
        }
    }
}

void tend_children() { tend_child(the_child, vesk_mono_ms()); }

int vesk_main(int argc, char **argv)
{
    // Every process writes its lines as they happen, so a journal shows a child's
    // lines while it runs and keeps them when it is killed. Set before any output.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (getuid() != 0) {
        printf("ERROR: you must be root!\n");
        return 1;
    }
    // A peer that closes a socket early is a failed send, never a dead agent.
    signal(SIGPIPE, SIG_IGN);
    init_config();
    parse_options(argc, argv);
    // Before the configuration is read: reading it creates the container table.
    if (!config.showconfigonly && the_agent_lock.lock(VESK_LOCK_FILE, VESK_PID_FILE) == agent_lock::lock_result::held) {
        printf("ERROR: already running\n");
        return 1;
    }
    if (parse_config() != 0) {
        the_agent_lock.remove();
        printf("ERROR: bad config!\n");
        return 1;
    }
    srand(static_cast<unsigned>(time(nullptr)));
    config.randomsecond = static_cast<int>(static_cast<unsigned>(rand()) % config.interval);
    vesk_clock_origin_ns = vesk_clock_offset_ns(); // before the fork: both loops share it
    print_banner();
    if (config.showconfigonly) {
        print_config();
        return 0;
    }
    if (config.debug) print_config();
    the_agent_lock.write();
    install_stop_handler(SIGTERM);
    install_stop_handler(SIGABRT);
    install_stop_handler(SIGINT);
    fflush(nullptr);

    agent_pid = getpid();
    const bool customs = customs_configured();
    the_child.name = customs ? "customs" : "docker";
    the_child.reap = reap_nohang;
    the_child.start = restart_child;
    if (customs) customs_segment_claim();
    pid_t pid = fork_child(customs);
    if (pid == 0) return run_child(customs, false);
    if (pid < 0) {
        printf(customs ? "ERROR: Can't fork\n" : "Can't fork docker child\n");
        remove_pid_file();
        return 1;
    }
    if (customs)
        printf("[%d] MAIN process\n", getpid());
    else
        printf("Successfully forked docker child pid = %d\n", pid);
    parentThread(pid);
    return 0;
}
