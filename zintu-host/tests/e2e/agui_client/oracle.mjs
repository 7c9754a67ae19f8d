// Runs AG-UI event streams through the protocol's reference client: reads a
// JSON array of streams (each an array of events) on standard input and
// writes one JSON line per stream: {"accepted": bool, "refused": index or
// null, "messages": the messages the accepted stream builds, or null}.
import { AbstractAgent, defaultApplyEvents, verifyEvents } from "@ag-ui/client";
import { EMPTY, from, lastValueFrom, tap, toArray } from "rxjs";

class StubAgent extends AbstractAgent {
  run() {
    return EMPTY;
  }
}

async function check(events) {
  let passed = 0;
  try {
    await lastValueFrom(from(events).pipe(verifyEvents(false), tap(() => passed++), toArray()), { defaultValue: [] });
  } catch {
    return { accepted: false, refused: passed, messages: null };
  }
  const agent = new StubAgent();
  const input = { threadId: "t", runId: "r", messages: [], state: {}, tools: [], context: [], forwardedProps: {} };
  let messages = [];
  const mutations = await lastValueFrom(defaultApplyEvents(input, from(events), agent, []).pipe(toArray()), {
    defaultValue: [],
  });
  for (const m of mutations) if (m.messages) messages = m.messages;
  return { accepted: true, refused: null, messages };
}

let text = "";
for await (const chunk of process.stdin) text += chunk;
for (const stream of JSON.parse(text)) process.stdout.write(JSON.stringify(await check(stream)) + "\n");
