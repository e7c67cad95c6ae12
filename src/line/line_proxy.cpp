// line_proxy.cpp: t7 line's connections, each through a line of its own.
#include "line/line_proxy.h"

#include <utility>

#include "report/json_report.h"
#include "report/verb_voice.h"
#include "text/plural.h"

namespace t7::line {
namespace {

constexpr std::size_t DESCRIPTORS_PER_LINK = 2;  // the client's socket and the target's

void Say(const std::string& text) {
  report::SayAs("line", text);
}

// Bytes still under way when the connection ends are in neither bytes_out nor bytes_dropped, so
// those two can add up to less than bytes_in.
report::Json WayJson(const LineStats& stats) {
  return report::Json{{"bytes_in", stats.bytesIn},
                      {"bytes_out", stats.bytesOut},
                      {"bits_flipped", stats.bitsFlipped},
                      {"bytes_dropped", stats.bytesDropped},
                      {"drop_bursts", stats.dropBursts}};
}

}  // namespace

// The link limit reads the member options_, as the parameter has been moved from by then; that
// needs options_ declared before maxLinks_. The descriptor limit is raised only when no link limit
// was given.
LineProxy::LineProxy(runtime::AsioLoop& loop, LineProxyOptions options,
                     runtime::CaptureFile* capture)
    : loop_(loop),
      options_(std::move(options)),
      listener_(loop),
      capture_(capture),
      maxLinks_(options_.maxLinks != 0 ? options_.maxLinks
                                       : runtime::DefaultMaxLinks(runtime::RaiseDescriptorLimit(),
                                                                  DESCRIPTORS_PER_LINK)) {}

bool LineProxy::Listen(const asio::ip::tcp::endpoint& endpoint, std::string* error) {
  if (!listener_.Listen(endpoint, error)) return false;
  Say("listening on " + listener_.Address() + " for " + options_.target + ": " +
      options_.damageText + "; at most " + text::Plural(maxLinks_, "link", "links"));
  // Counted at each call: a joint that has ended still takes up a link until its posted removal
  // has run.
  listener_.SetMaxLinks(maxLinks_, [this] { return joints_.size(); });
  listener_.Start([this](std::unique_ptr<runtime::Channel> client) { Open(std::move(client)); },
                  Say, options_.once);
  return true;
}

void LineProxy::Shutdown() {
  stopping_ = true;
  listener_.Close();
  for (auto& [id, joint] : joints_) {
    // What each open connection carried, as when it ends by itself.
    Say("connection " + std::to_string(id) + " ended: the line stops; " + joint->Figures());
    // The done handler given to Start only posts its work, so an end reported from inside Stop
    // can't change joints_ under this loop.
    joint->Stop();
  }
  joints_.clear();
}

void LineProxy::Open(std::unique_ptr<runtime::Channel> client) {
  // Taken before the target is opened, so a refused client uses up an id too and counts in
  // Carried().
  const std::uint64_t id = nextId_++;
  const std::string name = "connection " + std::to_string(id);
  std::string error;
  auto target = runtime::OpenChannel(loop_, options_.target, &error);
  if (!target) {
    Say(name + " from " + client->Name() + " refused: " + error);
    client->Close();
    // The refused client was the one connection to carry: with joints_ empty, Finished() now
    // holds.
    if (options_.once) stopping_ = true;
    return;
  }
  Say(name + " from " + client->Name() + " to " + target->Name());
  // Both sides of the line: what each peer sent before the damage, and got after it.
  client = runtime::TapIf(capture_, loop_, std::move(client), name + " client side",
                          runtime::Side::kLine);
  target = runtime::TapIf(capture_, loop_, std::move(target), name + " service side",
                          runtime::Side::kLine);
  auto joint =
      std::make_unique<LineJoint>(loop_, options_.line, std::move(client), std::move(target));
  LineJoint* started = joint.get();
  // Stored before Start, so the end task finds the joint by its id however early it ends.
  joints_.emplace(id, std::move(joint));
  started->Start([this, id, name](const std::string& why) {
    // Later: the joint's own handlers are on the stack.
    loop_.Post([this, id, name, why] {
      // Looked up by id, not through a kept pointer: Shutdown may have cleared the map since the
      // post, having already given the figures. The proxy itself must outlive the task, which
      // holds this.
      auto found = joints_.find(id);
      if (found == joints_.end()) return;
      Say(name + " ended: " + why + "; " + found->second->Figures());
      if (options_.json) {
        const auto& line = found->second->line();
        report::PrintJsonLine(stdout, report::Json{{"t7", "line"},
                                                   {"connection", id},
                                                   {"reason", why},
                                                   {"to_service", WayJson(line.aToB.stats())},
                                                   {"to_client", WayJson(line.bToA.stats())}});
      }
      // Only now, since line above refers into the joint.
      joints_.erase(found);
      if (options_.once) stopping_ = true;
    });
  });
}

}  // namespace t7::line
