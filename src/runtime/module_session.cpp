// module_session.cpp: the one sequence of a module session, and its error texts.
#include "runtime/module_session.h"

#include <utility>

#include "link/constants.h"
#include "module/tool_entry.h"

namespace t7::runtime {

// Runs one module session on a channel, from loading the module to letting its last bytes out.
// Open must succeed before Start or Stop, which use the tool it makes. End takes things down in
// reverse, and the destructor calls it for a session left early.
ModuleSession::ModuleSession(EventLoop& loop, RecordDatabase* database, DiagLog& log,
                             Channel& channel, std::string where)
    : loop_(loop), channel_(channel), where_(std::move(where)), host_(loop, database, log) {}

ModuleSession::~ModuleSession() {
  End(NO_DRAIN);
}

bool ModuleSession::Open(std::optional<std::uint32_t> initFlags, std::string* error) {
  host_.AttachChannel(&channel_);
  if (host_.LoadModule() != TOOL_INIT_OK) {
    *error = "the module did not register its handlers";
    return false;
  }
  if (initFlags) {
    // Without initFlags neither message is sent; a given value of 0 still clears every flag.
    host_.SendMessage(ID_SELF, MSG_CLEAR_FLAGS, {ALL_INIT_FLAGS});
    host_.SendMessage(ID_SELF, MSG_SET_FLAGS, {*initFlags});
  }
  tool_ = std::make_unique<HostTool>(host_);
  return true;
}

bool ModuleSession::Start(std::string* error) {
  if (tool_->Start() == RESULT_DONE) return true;
  *error = "the module found no comm channel" + (where_.empty() ? "" : " on " + where_);
  return false;
}

void ModuleSession::Stop() {
  const Engine* engine = ModuleEngine();
  if (engine != nullptr && engine->Status().commHandle != 0) tool_->Stop();
}

void ModuleSession::End(std::uint64_t drainLimitMs) {
  if (ended_) return;
  ended_ = true;
  // The tool goes while host_ still stands, as its destructor unregisters from the host's bus.
  tool_.reset();
  host_.EndModule();
  if (drainLimitMs == NO_DRAIN) return;
  // What the module wrote last (an ACK, say) gets a moment to leave.
  loop_.RunUntil([this] { return !channel_.IsOpen() || channel_.BytesWaiting() == 0; },
                 drainLimitMs);
}

}  // namespace t7::runtime
