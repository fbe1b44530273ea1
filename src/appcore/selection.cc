// Node choices applied to the running core: the live switch (with GLOBAL kept
// in step in the mode "global"), and the replay of the recorded choices after
// every start of the core.
#include "appcore/controller.h"
#include "base/format.h"
#include "runtime/injections.h"

namespace ost::appcore {
namespace {

// Whether the member list `all` of a group's state holds `node`.
bool listsNode(const json::Json& group, const std::string& node) {
  if (!group.is_object()) return false;
  auto it = group.find("all");
  if (it == group.end() || !it->is_array()) return false;
  for (const auto& m : *it) {
    if (m.is_string() && m.get_ref<const std::string&>() == node) return true;
  }
  return false;
}

std::string groupType(const json::Json& group) {
  auto it = group.find("type");
  return it != group.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Status Controller::validateProxySelection(const Context& ctx, const std::string& group,
                                          const std::string& node, bool checkGlobal) {
  if (node.empty() || node == "DIRECT" || node == "REJECT") {
    return Errorf("Недопустимое имя узла: %s", node);
  }
  auto data = parts_.API->GetInitialDataWithContext(ctx);
  if (!data) return data.error();
  const json::Json& groups = data->groups;
  if (!groups.is_object()) return Error("Недопустимые данные прокси-группы");
  auto g = groups.find(group);
  if (g == groups.end() || !g->is_object()) return Errorf("Прокси-группа %s не существует", group);
  if (!listsNode(*g, node)) return Errorf("Прокси-группа %s не содержит узел %s", group, node);
  if (checkGlobal) {
    auto global = groups.find("GLOBAL");
    if (global == groups.end() || !global->is_object()) {
      return Error("Группа GLOBAL не существует, синхронизация невозможна");
    }
    if (!listsNode(*global, node)) {
      return Errorf("Глобальный выход (GLOBAL) не поддерживает узел %s", node);
    }
  }
  return {};
}

Status Controller::selectGlobalProxyIfValid(const Context& ctx, const std::string& node) {
  if (node.empty() || node == "DIRECT" || node == "REJECT") {
    return Errorf("Недопустимый узел глобального выхода: %s", node);
  }
  auto data = parts_.API->GetInitialDataWithContext(ctx);
  if (!data) return data.error();
  const json::Json& groups = data->groups;
  if (!groups.is_object()) return Error("Недопустимые данные прокси-групп ядра");
  auto global = groups.find("GLOBAL");
  if (global == groups.end()) return Error("Группа GLOBAL не существует");
  if (!global->is_object()) return Error("Недопустимые данные группы GLOBAL");
  if (!listsNode(*global, node)) return Errorf("GLOBAL не содержит узел: %s", node);
  return parts_.API->SelectProxyWithContext(ctx, "GLOBAL", node);
}

Status Controller::SelectProxyWithModeSync(const Context& ctx, const std::string& profileID,
                                           const std::string& mode, const std::string& group,
                                           const std::string& node) {
  if (NativeLite()) return Error(kErrNativeProxyOwnershipUnavailable);
  if (parts_.API == nullptr) return Error(kErrCoreRunnerMissing);
  if (mode == "global") {
    if (auto st = validateProxySelection(ctx, group, node, true); !st) {
      return Errorf("Предварительная проверка глобальной синхронизации не пройдена: %w",
                    st.error());
    }
    if (auto st = parts_.API->SelectProxyWithContext(ctx, group, node); !st) {
      return Errorf("Не удалось переключить прокси-группу: %w", st.error());
    }
    if (auto st = parts_.API->SelectProxyWithContext(ctx, "GLOBAL", node); !st) {
      return Errorf("Не удалось синхронизировать глобальный выход: %w", st.error());
    }
    recordChoice(profileID, group, node);
    recordChoice(profileID, "GLOBAL", node);
  } else {
    if (auto st = parts_.API->SelectProxyWithContext(ctx, group, node); !st) return st;
    recordChoice(profileID, group, node);
  }
  if (runtime::CloseConnOnSwitchEnabled(env_, layout_)) {
    if (auto st = parts_.API->CloseAllConnections(); !st) {
      logWarn("не удалось закрыть соединения после переключения узла: %v", st.error());
    }
  }
  if (streams_ != nullptr) streams_->SyncOnce(ctx);
  return {};
}

void Controller::recordChoice(const std::string& profileID, const std::string& group,
                              const std::string& node) {
  // The core already uses the node; a choice that is not saved is only lost
  // at the next start, so it is logged rather than failing the switch.
  if (auto st = offline_->Mark(profileID, group, node); !st) {
    logError("не удалось сохранить выбор узла %s в группе %s: %v", node, group, st.error());
  }
}

void Controller::applyStoredProxySelections(const Context& ctx, const std::string& profileID) {
  if (parts_.API == nullptr) return;
  const OfflineNodeStore::Choices choices = offline_->Snapshot(profileID);
  if (choices.empty()) return;
  auto data = parts_.API->GetInitialDataWithContext(ctx);
  if (!data) {
    logError("Не удалось прочитать прокси-группы ядра, воспроизведение выбора узлов пропущено: %v",
             data.error());
    return;
  }
  const json::Json& groups = data->groups;
  if (!groups.is_object()) return;
  for (const auto& [group, node] : choices) {
    if (group == "GLOBAL") continue;
    auto g = groups.find(group);
    if (g == groups.end() || !g->is_object()) continue;
    const std::string type = groupType(*g);
    if (type != "Selector" && type != "Fallback") continue;
    if (!listsNode(*g, node)) continue;
    (void)parts_.API->SelectProxyWithContext(ctx, group, node);
  }
  auto global = choices.find("GLOBAL");
  if (behavior_->Get().activeMode == "global" && global != choices.end() &&
      !global->second.empty()) {
    if (auto st = selectGlobalProxyIfValid(ctx, global->second); !st) {
      logError("Не удалось воспроизвести выбор выхода GLOBAL: %v", st.error());
    }
  }
}

}  // namespace ost::appcore
