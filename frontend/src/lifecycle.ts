// Answers Corvida's liveness probe. When the window is closed Corvida sends
// "app:heartbeat" and quits by itself unless the page acknowledges within a
// short time, so a hung or missing page never keeps the program alive.

import type { Bridge } from './bridge/client';
import { AppEvents } from './bridge/services';

/** `answer` false leaves the probe unanswered (tests of the unattended quit). */
export function installHeartbeat(b: Bridge, answer: boolean): () => void {
  return b.on(AppEvents.Heartbeat, () => {
    if (answer) b.emit(AppEvents.HeartbeatAck);
  });
}
