// The descriptor budget: how much of the engine's work may run at once with
// the descriptors and processors it has (CheckBudgetFor, engine.h).

#include <algorithm>
#include <cstddef>

#include "korvane/engine/engine.h"
#include "korvane/engine/host_probes.h"

namespace korvane {

namespace {

// `room`, within `least` and `most`; below `least` only when there is no
// room for it, and then one at the least.
std::size_t WithinRoom(std::size_t room, std::size_t least, std::size_t most) {
  return std::clamp(room, std::min(least, std::max<std::size_t>(1, room)), most);
}

}  // namespace

CheckBudget CheckBudgetFor(std::size_t openFiles, unsigned processors) {
  CheckBudget budget;
  budget.reservedDescriptors = std::clamp(openFiles / kReservedShare, kLeastReservedDescriptors, kReservedDescriptors);
  const std::size_t spare = openFiles > budget.reservedDescriptors ? openFiles - budget.reservedDescriptors : 0;
  // Local checks are short and mostly system calls: a few threads keep up
  // with thousands a second, and more would only wait for each other. A
  // thread beyond the least only from what the other floors (the least
  // waiting and notice threads, one web fetch, one host test, one check
  // program, one notice's wait) leave.
  const std::size_t otherFloors = kWaitingCheckDescriptors * kLeastWaitingThreads +
                                  kNoticeDescriptors * kLeastNoticeThreads + kWebFetchDescriptors +
                                  kHostTestDescriptors + kCheckProgramDescriptors + kNoticeWaitDescriptors;
  const std::size_t localRoom = spare > otherFloors ? (spare - otherFloors) / kLocalCheckDescriptors : 0;
  budget.localThreads =
      std::clamp<std::size_t>(std::max(1u, processors) / kProcessorsPerLocalThread, kLeastLocalThreads,
                              std::max(kLeastLocalThreads, std::min(localRoom, spare / kLocalThreadShare)));
  budget.waitingThreads =
      std::clamp<std::size_t>(spare / kWaitingThreadShare, kLeastWaitingThreads, kMostWaitingThreads);
  budget.noticeThreads = std::clamp<std::size_t>(spare / kNoticeThreadShare, kLeastNoticeThreads, kMostNoticeThreads);
  const std::size_t baseHeld = kLocalCheckDescriptors * budget.localThreads +
                               kWaitingCheckDescriptors * budget.waitingThreads +
                               kNoticeDescriptors * budget.noticeThreads;
  std::size_t rest = spare > baseHeld ? spare - baseHeld : 0;
  // Check programs and the notices' waits (a program an action waits for, an
  // e-mail) wait on the loop too: their shares of the spare descriptors, out
  // of what the floors of the fetches and host tests (half the rest each)
  // leave.
  const std::size_t loopFloors =
      2 * std::max(kLeastWebFetches * kWebFetchDescriptors, kLeastHostTests * kHostTestDescriptors);
  std::size_t loopRoom = rest > loopFloors ? rest - loopFloors : 0;
  budget.checkPrograms = WithinRoom(std::min(spare / kCheckProgramShare, loopRoom / 2 / kCheckProgramDescriptors),
                                    kLeastCheckPrograms, kMostCheckPrograms);
  budget.noticeWaits = WithinRoom(std::min(spare / kNoticeWaitShare, loopRoom / 2 / kNoticeWaitDescriptors),
                                  kLeastNoticeWaits, kMostNoticeWaits);
  const std::size_t onLoop =
      kCheckProgramDescriptors * budget.checkPrograms + kNoticeWaitDescriptors * budget.noticeWaits;
  loopRoom = loopRoom > onLoop ? loopRoom - onLoop : 0;
  rest -= std::min(rest, onLoop);
  // Threads the pools grow by while blocked hold what their kind holds: an
  // eighth of what the floors of the fetches and host tests leave, two
  // thirds of that for the waiting pool.
  const std::size_t growthRoom = loopRoom / 8;
  const std::size_t waitingCeiling =
      std::max(budget.waitingThreads, std::min(spare / kWaitingCeilingShare, kWaitingThreadCeiling));
  const std::size_t noticeCeiling =
      std::max(budget.noticeThreads, std::min(spare / kNoticeCeilingShare, kNoticeThreadCeiling));
  budget.waitingThreadCeiling =
      budget.waitingThreads +
      std::min(waitingCeiling - budget.waitingThreads, growthRoom * 2 / 3 / kWaitingCheckDescriptors);
  budget.noticeThreadCeiling =
      budget.noticeThreads + std::min(noticeCeiling - budget.noticeThreads, growthRoom / 3 / kNoticeDescriptors);
  rest -= std::min(rest, kWaitingCheckDescriptors * (budget.waitingThreadCeiling - budget.waitingThreads) +
                             kNoticeDescriptors * (budget.noticeThreadCeiling - budget.noticeThreads));
  // The fetches of web pages take what is left: every silent page holds its
  // connection for its whole time-out, so the more at once, the sooner a
  // pass with many of them ends.
  budget.webFetches = WithinRoom(rest / 2 / kWebFetchDescriptors, kLeastWebFetches, kMostWebFetches);
  budget.hostTests = WithinRoom(rest / 2 / kHostTestDescriptors, kLeastHostTests, kMostHostTests);
  budget.finishingThreads = kFinishingThreads;
  return budget;
}

}  // namespace korvane
