/*
 * Reads the command line and runs the gateway from start-up to shutdown. parse_command_line yields
 * either options or a text to print; run_gateway then prepares the data directory, opens logs and
 * state, and ties the parts together through one ServiceContext. Connections run on two to four
 * event loops with a thread each, while the calling thread waits for SIGINT or SIGTERM. Stopping
 * goes through the monitor, the server, the loops and the store threads, and ends with the last
 * writes. The context points to locals of run_gateway, so nothing may use it after that function
 * returns.
 */
#include "app/gateway_service.h"

#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "admin/metrics_handlers.h"
#include "app/gateway_state.h"
#include "app/route_table.h"
#include "app/systemd_activation.h"
#include "base/atomic_file.h"
#include "base/net/local_networks.h"
#include "chat/chat_recorders.h"
#include "chat/health_monitor.h"
#include "chat/model_registry.h"
#include "chat/service_context.h"
#include "http/http_server.h"
#include "http/router.h"
#include "observe/gateway_logs.h"
#include "observe/gateway_metrics.h"
#include "providers/provider.h"
#include "providers/upstream_client.h"
#include "state/postgresql/store_url.h"
#include "state/sqlite/sqlite_response_store.h"
#include "surfaces/access_admission.h"
#include "surfaces/surface.h"

namespace qz::gateway {
namespace {

// Together within the 5 s a stop may take: connections, then whatever
// handlers still have to finish on the event loop.
constexpr std::chrono::milliseconds kStopTimeout{3000};
// With the 3 s above this makes 4 s, which leaves about one second for joining the threads and for
// the final writes.
constexpr std::chrono::milliseconds kWorkerDrainTimeout{1000};

// Every loop keeps a timer due within a second. A connection's 30-second
// read or write deadline is then never its loop's earliest, so setting one
// does not re-arm the kernel's timer: three system calls less per request.
class LoopTicks {
 public:
  explicit LoopTicks(const std::vector<boost::asio::io_context*>& loops) {
    for (auto* loop : loops) timers_.push_back(std::make_unique<boost::asio::steady_timer>(*loop));
    for (auto& timer : timers_) arm(*timer);
  }
  // The pending handlers hold the address of this object, so a copy could not take them over.
  LoopTicks(const LoopTicks&) = delete;
  LoopTicks& operator=(const LoopTicks&) = delete;

  // Lets the loops run out of work; call from any thread.
  void stop() {
    // Set before the cancels are posted: a handler that was already queued as expired gets no
    // error code, and this flag is what keeps it from arming again.
    stopped_ = true;
    for (auto& timer : timers_) {
      // A timer may not be used from two threads at once, so each cancel runs on the timer's own
      // loop.
      boost::asio::post(timer->get_executor(), [t = timer.get()] { t->cancel(); });
    }
  }

 private:
  // Each expiry arms the next one, a second later. A cancel arrives as an error code and ends the
  // chain.
  void arm(boost::asio::steady_timer& timer) {
    timer.expires_after(std::chrono::seconds(1));
    timer.async_wait([this, &timer](const boost::system::error_code& ec) {
      if (!ec && !stopped_) arm(timer);
    });
  }

  // Held by pointer, so the reference in a handler stays valid wherever the vector keeps its
  // elements.
  std::vector<std::unique_ptr<boost::asio::steady_timer>> timers_;
  // Atomic because stop() writes it from one thread while the loops read it in theirs.
  std::atomic<bool> stopped_{false};
};

const char* kUsage =
    "Usage: qz_arvex_gateway [--data-dir DIR] [--host HOST] [--port PORT]\n"
    "       qz_arvex_gateway --version\n"
    "\n"
    "The QZ Arvex AI gateway: routes chat requests to AI providers and serves\n"
    "the management API that the QZ Arvex panel uses.\n"
    "\n"
    "  --data-dir DIR  configs/, logs/ and the history database\n"
    "                  (default $XDG_DATA_HOME/qz-arvex-gateway, else\n"
    "                  ~/.local/share/qz-arvex-gateway; created when missing)\n"
    "  --host HOST     listen on HOST for this run (default: the stored\n"
    "                  setting, else localhost; 0.0.0.0 for every interface)\n"
    "  --port PORT     listen on PORT for this run (default: the stored\n"
    "                  setting, else 8000; 0 picks a free port)\n"
    "  --store URL     share state with other gateways in PostgreSQL,\n"
    "                  postgresql://USER@HOST:PORT/DB (or QZ_ARVEX_STORE)\n"
    "  --store-key-file FILE  the key that seals the store's secrets\n"
    "  --version       print the version\n"
    "  --help          show this text\n"
    "\n"
    "Started by systemd with a listening socket (socket activation), the\n"
    "gateway serves that socket and ignores --host and --port.\n"
    "SIGINT or SIGTERM stops the gateway.\n"
    "\n"
    "Access keys, for clients on other machines (each also takes --data-dir):\n"
    "  qz_arvex_gateway keys create NAME [--rpm N] [--tpd N] [--max-streams N]\n"
    "                   [--models a,b] [--providers a,b] [--expires DATE]\n"
    "                                  make a key; it is shown only this once\n"
    "  qz_arvex_gateway keys list      the keys, without the keys themselves\n"
    "  qz_arvex_gateway keys revoke NAME\n"
    "A running gateway takes up changes to the keys at once.\n";

// Exit code 2 marks a wrong command line, apart from the 1 that run_gateway returns when start-up
// fails.
CommandLine fail(std::string message) {
  CommandLine out;
  out.exit_code = 2;
  out.output = "qz_arvex_gateway: " + message + "\nTry 'qz_arvex_gateway --help'.\n";
  return out;
}

// Many concurrent streams need many descriptors; take what the hard limit allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// An IPv6 address needs brackets in a URL, or its colons would run into the port: ::1 with port
// 8000 becomes [::1]:8000.
std::string address_text(const boost::asio::ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

Result<void> prepare_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // The parent comes first, so it is created and checked before its subdirectories.
  for (const auto& sub : {dir, dir / "configs", dir / "logs"}) {
    // True only when the directory is new; one that already existed keeps the permissions its
    // owner gave it.
    bool created = std::filesystem::create_directories(sub, ec);
    if (ec) return Fail(ErrorKind::unavailable, "cannot create " + sub.string() + ": " + ec.message());
    // Keys, conversations and logs are the user's alone.
    if (created) std::filesystem::permissions(sub, std::filesystem::perms::owner_all, ec);
    if (!std::filesystem::is_directory(sub, ec))
      return Fail(ErrorKind::unavailable, sub.string() + " is not a directory");
    // Creating a file in a directory needs both the write and the search permission. Asking now
    // gives a clear message at start-up instead of a failure at the first save.
    if (::access(sub.c_str(), W_OK | X_OK) != 0)
      return Fail(ErrorKind::unavailable, sub.string() + " is not writable");
  }
  // Runs once the directories are known to be usable, and before the state in them is opened.
  remove_stale_temporaries(dir / "configs");
  return Ok();
}

}  // namespace

// Arguments are taken from left to right and the first bad one ends the parse. When an option is
// given twice, the later value wins.
CommandLine parse_command_line(const std::vector<std::string>& args, const std::string& home,
                               const std::string& xdg_data_home) {
  GatewayOptions options;
  std::optional<std::string> data_dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> value;
    // Splits "--port=8000" at the first equals sign, so a value such as a store URL may hold
    // further ones. Arguments that do not begin with two dashes are left whole.
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    // Answered at once, without looking at the arguments that follow; a bad option before it is
    // still reported first.
    if (arg == "--help" || arg == "-h" || arg == "--version") {
      CommandLine out;
      out.output = arg == "--version" ? "qz_arvex_gateway " QZ_GATEWAY_VERSION "\n" : kUsage;
      return out;
    }
    if (arg != "--data-dir" && arg != "--host" && arg != "--port" && arg != "--store" &&
        arg != "--store-key-file")
      return fail("unknown option '" + args[i] + "'");
    if (!value) {
      if (i + 1 >= args.size()) return fail("option '" + arg + "' needs a value");
      // Steps over the next argument too, so the loop does not read the value as an option.
      value = args[++i];
    }
    if (arg == "--data-dir") {
      if (value->empty()) return fail("--data-dir needs a directory");
      data_dir = *value;
    } else if (arg == "--store") {
      if (auto checked = check_store_url(*value, "--store"); !checked) return fail(checked.error().message);
      options.store = *value;
    } else if (arg == "--store-key-file") {
      if (value->empty()) return fail("--store-key-file needs a file");
      options.store_key_file = *value;
    } else if (arg == "--host") {
      if (auto checked = check_host(*value); !checked) return fail("--host " + checked.error().message);
      options.host = *value;
    } else {
      unsigned port = 0;
      auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), port);
      // The number must fill the whole value: "80a" stops early, "-1" does not parse as unsigned,
      // and "70000" parses but lies above 65535. This check is what makes the cast to unsigned
      // short below lossless.
      if (value->empty() || ec != std::errc() || end != value->data() + value->size() || port > 65535) {
        return fail("--port must be a number from 0 to 65535, got '" + *value + "'");
      }
      options.port = static_cast<unsigned short>(port);
    }
  }
  // An explicit directory wins, then XDG_DATA_HOME, then HOME. The XDG specification has relative
  // paths ignored, hence the test for a leading slash.
  if (data_dir) {
    options.data_dir = *data_dir;
  } else if (!xdg_data_home.empty() && xdg_data_home.front() == '/') {
    options.data_dir = std::filesystem::path(xdg_data_home) / "qz-arvex-gateway";
  } else if (!home.empty()) {
    options.data_dir = std::filesystem::path(home) / ".local" / "share" / "qz-arvex-gateway";
  } else {
    return fail("neither XDG_DATA_HOME nor HOME is set; pass --data-dir DIR");
  }
  // Made absolute at once, so the path keeps its meaning even if the working directory changes
  // later.
  options.data_dir = std::filesystem::absolute(options.data_dir);
  CommandLine out;
  out.options = options;
  return out;
}

// Returns 1 when start-up fails and 0 after a stop by signal. Locals are destroyed in reverse
// order, so an object that refers to another is declared after it; keep this in mind when moving a
// declaration.
int run_gateway(const GatewayOptions& options) {
  // Writes to stderr because the first failures happen before any log is open.
  auto fatal = [](const std::string& message) {
    std::cerr << "qz_arvex_gateway: " << message << std::endl;
    return 1;
  };
  const auto& dir = options.data_dir;
  if (auto prepared = prepare_data_dir(dir); !prepared) {
    return fatal("unusable data directory: " + prepared.error().message);
  }

  auto logs = open_gateway_logs(dir / "logs", LogOptions{});
  if (!logs) return fatal(logs.error().message);
  // Declared ahead of everything that may log, so the logs are closed after those objects have
  // been destroyed.
  struct LogCloser {
    ~LogCloser() { close_gateway_logs(); }
  } log_closer;

  // From here on a failure goes to the service log as well as to stderr.
  auto start_failed = [&](const Error& error) {
    logs->service->error("start-up failed: {}", error.message);
    return fatal(error.message);
  };
  // A gateway waiting for its shared store stops on a signal too.
  std::atomic<bool> stop_waiting{false};
  // std::signal takes a plain function, which cannot capture stop_waiting, so the handler reaches
  // it through a static pointer.
  struct WaitSignals {
    static void stop(int) { flag()->store(true); }
    static std::atomic<bool>*& flag() {
      static std::atomic<bool>* f = nullptr;
      return f;
    }
  };
  // Set before the handlers are installed, since a signal in between would follow a null pointer.
  WaitSignals::flag() = &stop_waiting;
  auto previous_int = std::signal(SIGINT, WaitSignals::stop);
  auto previous_term = std::signal(SIGTERM, WaitSignals::stop);
  auto opened_state = open_gateway_state(options, *logs, stop_waiting);
  // The earlier handlers come back as soon as the wait is over; the signal_set further down takes
  // charge of both signals for the rest of the run.
  std::signal(SIGINT, previous_int);
  std::signal(SIGTERM, previous_term);
  if (!opened_state) return start_failed(opened_state.error());
  GatewayState& state = **opened_state;
  SettingsStore& api_settings = *state.settings;
  // A copy as of start-up. The values taken from it below are fixed at this point; what has to
  // follow later changes asks api_settings instead.
  const auto settings = api_settings.get();
  // Stored responses stay in this gateway's own database, in a table and a
  // thread of their own.
  auto opened_responses =
      SqliteResponseStore::open({dir / "history.db", static_cast<int>(settings.response_retention_days)});
  if (!opened_responses) return start_failed(opened_responses.error());
  auto stored_responses = std::move(*opened_responses);

  raise_descriptor_limit();
  // Writing to a connection whose peer has gone would otherwise end the process; with the signal
  // ignored, the write returns an error.
  std::signal(SIGPIPE, SIG_IGN);
  // hardware_concurrency() may return 0 when the number is unknown, and this then gives 2; a
  // machine with 16 cores gets 4.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  // One event loop per thread: a connection, its upstream calls and its
  // answer stay on one loop, so a request never wakes another thread.
  std::vector<std::unique_ptr<boost::asio::io_context>> owned_loops;
  std::vector<boost::asio::io_context*> loops;
  for (unsigned i = 0; i < threads; ++i) {
    owned_loops.push_back(std::make_unique<boost::asio::io_context>(1));
    // The loops live on the heap, so these plain pointers stay valid while owned_loops grows.
    loops.push_back(owned_loops.back().get());
  }
  boost::asio::io_context& io = *loops.front();  // also the acceptor, signals and monitor
  // Declared after the loops, so the timers are destroyed while their loops still exist.
  LoopTicks ticks(loops);

  UpstreamClientOptions upstream_options;
  upstream_options.proxy = ProxySettings::from_environment();
  UpstreamClient upstream(loops, upstream_options);
  ModelRegistry registry;

  ServiceContext ctx;
  ctx.executor = io.get_executor();
  // Work that may block, such as saving to a database, goes to these two threads and so does not
  // hold up the connections of an event loop.
  boost::asio::thread_pool store_threads(2);
  ctx.store_executor = store_threads.get_executor();
  ctx.data_dir = dir;
  ctx.providers = state.providers;
  ctx.rules = state.rules;
  ctx.registry = &registry;
  ctx.history = state.history;
  ctx.responses = stored_responses.get();
  ctx.upstream = &upstream;
  ctx.api_settings = &api_settings;
  ctx.store_name = state.store_name;
  // Set only for shared state; otherwise the function stays empty.
  if (state.shared()) ctx.store_problem = [&state] { return state.store_problem(); };
  ctx.logs = *logs;

  HealthMonitor monitor(ctx, std::chrono::seconds(settings.health_interval_seconds));
  ctx.health = &monitor;
  // Names are reduced by metric_target before they are counted, which keeps the number of series
  // bounded.
  GatewayMetrics metrics([&ctx](const std::string& provider, const std::string& model) {
    return metric_target(ctx, provider, model);
  });
  ctx.metrics = &metrics;
  ctx.access_keys = state.keys;
  ctx.key_limits = state.usage;
  KeyStore& access_keys = *state.keys;

  ctx.chat_observers.add(routing_log_recorder(ctx.logs));
  ctx.chat_observers.add(metrics_recorder(metrics));
  ctx.chat_observers.add(key_usage_recorder(*state.usage));
  ctx.chat_observers.add(history_recorder(*state.history));

  Router router;
  add_routes(router, ctx);

  HttpServerOptions server_options;
  server_options.allowed_origins = settings.allowed_origins;
  ctx.chat_deadline = std::chrono::seconds(settings.chat_deadline_seconds);
  server_options.max_connections = settings.max_connections;
  server_options.max_connections_per_peer = settings.max_connections_per_peer;
  // local_networks takes effect at once: read on every request, in place
  // rather than from a copy of all the settings. Unset, the server checks
  // the peer's parsed address against this machine's own.
  AdmissionRules admission_rules(
      [&api_settings](const std::string& peer) {
        return api_settings.read([&peer](const ApiSettings& settings) {
          return local_networks_verdict(peer, settings.local_networks);
        });
      },
      [&ctx](Request& request, const RouteAccess& access, bool local) {
        return check_route_access(ctx, request, access, local);
      },
      shape_error_for_path);
  HttpServer server(loops, router, server_options, std::move(admission_rules), logs->api);
  // The server could not be made before the context, so this link back is added afterwards.
  // levels_of checks that it is set before calling it.
  ctx.open_connections = [&server] { return static_cast<std::int64_t>(server.connection_count()); };
  // Options from the command line win over the stored settings for this run and are not written
  // back to them.
  const std::string host = options.host.value_or(settings.host);
  const unsigned short port = options.port.value_or(settings.port);
  auto inherited = systemd::listen_fds();
  // Two different cases: an error means the passed sockets could not be taken over, while an empty
  // optional means that none was passed and the gateway opens its own.
  if (!inherited) return start_failed(inherited.error());
  const std::optional<systemd::InheritedSocket>& socket = *inherited;
  if (auto listening = socket ? server.adopt(socket->fd) : server.listen(host, port); !listening) {
    return start_failed(listening.error());
  }
  // Asked for after listening: with port 0 the system picks a free port, and the URL and
  // ctx.listen_port must show the real one.
  const auto endpoint = server.local_endpoint();
  ctx.listen_host = host;
  if (socket) {
    // The socket unit owns the address; --host and --port cannot move it.
    ctx.listen_host = systemd::listen_host_for(settings.host, settings.port, endpoint);
    ctx.socket_unit = socket->name.empty() ? "the socket unit" : socket->name;
    logs->service->info("serving the socket that systemd passed ({})", ctx.socket_unit);
    if (options.host || options.port)
      logs->service->warn("--host and --port do not apply to a socket from systemd");
    if (socket->ignored > 0)
      logs->service->warn("{} further sockets passed by systemd were closed", socket->ignored);
  }
  ctx.listen_port = endpoint.port();
  ctx.started_at = std::chrono::steady_clock::now();

  // Carries the signal number from the event loop to the waiting main thread. A promise can be set
  // once, which fits the single async_wait below.
  std::promise<int> stop_signal;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int number) {
    if (!ec) stop_signal.set_value(number);
  });

  auto save_key_state = [&state] { state.save_keys(); };
  // The command line edits the key file under a running gateway: look for
  // changes twice a second; save usage counters at least once a minute.
  boost::asio::steady_timer key_timer(io);
  int key_ticks = 0;
  // Arms the timer again from its own handler, so one check follows the other and two never
  // overlap. The handler runs on the first loop alone, so key_ticks needs no lock.
  std::function<void()> watch_keys = [&] {
    key_timer.expires_after(std::chrono::milliseconds(500));
    key_timer.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      if (state.reload_keys_if_changed())
        logs->service->info("access keys reloaded ({} keys)", access_keys.size());
      // Saving may wait for a database: never on the event loop.
      if (++key_ticks % 60 == 0) boost::asio::post(store_threads, save_key_state);
      watch_keys();
    });
  };
  watch_keys();

  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  // run() returns when a loop has nothing pending; a guard holds it open until shutdown resets it.
  for (auto* loop : loops) work.push_back(boost::asio::make_work_guard(*loop));
  server.start();
  std::vector<std::thread> pool;
  std::mutex pool_mutex;
  std::condition_variable pool_done;
  // Guarded by pool_mutex once the threads run; whichever thread brings it to 0 wakes the shutdown
  // code.
  unsigned running = threads;
  for (auto* loop : loops) {
    // loop is captured by value, because the variable changes with each round while the thread
    // goes on using it.
    pool.emplace_back([&, loop] {
      loop->run();
      std::lock_guard lock(pool_mutex);
      if (--running == 0) pool_done.notify_all();
    });
  }

  const std::string url =
      "http://" + address_text(endpoint.address()) + ":" + std::to_string(endpoint.port());
  const bool beyond_loopback = !endpoint.address().is_loopback();
  const auto require_key = api_settings.get().require_access_key;
  // Said on the console as well as in the log, since a first start beyond loopback without any key
  // would look like a gateway that refuses everybody.
  if (beyond_loopback && require_key != "never" && access_keys.size() == 0) {
    const std::string hint =
        "no access key exists yet, so other machines are refused; make one with: "
        "qz_arvex_gateway keys create NAME --data-dir " +
        dir.string();
    logs->service->warn("{}", hint);
    std::cout << hint << std::endl;
  }
  if (beyond_loopback && require_key == "never") {
    logs->service->warn(
        "require_access_key is \"never\" while listening beyond loopback: anyone who can reach "
        "{} spends the configured providers",
        url);
  }
  for (const auto& problem : upstream_options.proxy.problems()) logs->service->warn("{}", problem);
  logs->service->info("started: version {}, listening on {}, data dir {}", QZ_GATEWAY_VERSION, url,
                      dir.string());
  std::cout << "QZ Arvex gateway listening on " << url << std::endl;
  monitor.start();
  // Sent once the socket listens and the loops run, so units ordered after this one can connect at
  // once.
  systemd::notify_ready("listening on " + url);

  // The main thread sleeps here for the whole run; everything below is the shutdown.
  int signal_number = stop_signal.get_future().get();
  systemd::notify_stopping();
  logs->service->info("stopping on signal {}", signal_number);
  // The monitor stops before the server and the loops on which it works.
  monitor.stop();
  if (!server.stop(kStopTimeout)) logs->service->warn("some connections did not end in time and were closed");
  state.history->stop_queries();  // their answers go through the loops
  // Let cancelled work finish (a cancelled chat still records its history);
  // idle upstream connections would keep the loop busy forever, so not longer.
  for (auto& guard : work) guard.reset();
  ticks.stop();
  // Posted, because the signal set belongs to the first loop and may not be used from this thread
  // at the same time.
  boost::asio::post(io, [&signals] { signals.cancel(); });
  {
    std::unique_lock lock(pool_mutex);
    // The predicate is tested under the lock, so a notification sent before the wait began is not
    // missed.
    pool_done.wait_for(lock, kWorkerDrainTimeout, [&] { return running == 0; });
  }
  // Makes run() return even where work is still pending; without it the joins below could wait
  // without end.
  for (auto* loop : loops) loop->stop();
  for (auto& thread : pool) thread.join();
  // Comes after the loops have ended, since their handlers post work to this pool. join() lets a
  // save that is already queued finish.
  store_threads.join();
  state.history->flush();
  // A last save, after the pool has ended, so it cannot overlap with a periodic one and includes
  // the usage counted since then.
  save_key_state();
  logs->service->info("stopped");
  return 0;
}

}  // namespace qz::gateway
