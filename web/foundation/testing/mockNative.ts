// The native half as the page meets it, for Vitest. Pages talk to it through the shell's own
// bridge script (the very file the native build embeds), so calls and events cross the same wire
// as in the app: JSON text {id, cmd, args} in, {kind: "reply" | "event", ...} out. The one bridge
// double of the web tests; never imported by the production bundle.
import bridgeScript from "../../../src/shell/gtk/bridge.js?raw";
import { nativeOf, type Native, type NativeBridge } from "../bridge";
import { defaultReplies } from "./replies";

export interface Call {
  label: string;
  cmd: string;
  args: Record<string, unknown>;
  /** The view in the page's document when the call was made: null means before the first render. */
  viewAtCall: string | null;
}

/** A command's body: its return value is the reply; a thrown text (or rejection) is the error. */
export type Handler = (args: Record<string, unknown>, call: Call) => unknown;

export interface MockPage {
  readonly label: string;
  readonly bridge: NativeBridge;
  readonly native: Native;
}

interface Deferred {
  resolve(value: unknown): void;
  reject(error: string): void;
}

export class MockNative {
  readonly calls: Call[] = [];
  private handlers = new Map<string, Handler>();
  private pages: Array<{ label: string; deliver: (message: unknown) => void }> = [];
  private held = new Map<string, Deferred[]>();
  private holding = new Set<string>();
  /** The windows-settings.json document that settings_load and settings_patch serve. */
  settingsDocument: Record<string, unknown> = {};
  /** The windows-dock.json document that dock_prefs and set_dock_prefs serve. */
  dockDocument: Record<string, unknown> = {};

  constructor(handlers: Record<string, Handler> = {}) {
    for (const [cmd, handler] of Object.entries(defaultReplies(this))) this.handlers.set(cmd, handler);
    for (const [cmd, handler] of Object.entries(handlers)) this.handlers.set(cmd, handler);
  }

  /** Replaces one command's body. */
  handle(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Makes the command fail from now on, as a command that is not built yet does. */
  fail(cmd: string, error = `command ${cmd} is not built yet`): this {
    return this.handle(cmd, () => {
      throw error;
    });
  }

  /** From now on calls of cmd wait until `release` answers them, oldest first. */
  hold(cmd: string): this {
    this.holding.add(cmd);
    return this;
  }

  pending(cmd: string): number {
    return this.held.get(cmd)?.length ?? 0;
  }

  /** Answers the oldest held call of cmd with its handler's reply, or with the given outcome. */
  release(cmd: string, outcome?: { value?: unknown; error?: string }, index = 0): void {
    const queue = this.held.get(cmd) ?? [];
    const [deferred] = queue.splice(index, 1);
    if (!deferred) throw new Error(`no held call of ${cmd}`);
    if (outcome?.error !== undefined) deferred.reject(outcome.error);
    else deferred.resolve(outcome?.value);
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  /** Commands called, plugin plumbing left out. */
  commandNames(): string[] {
    return this.calls.filter((c) => !c.cmd.startsWith("plugin:event|")).map((c) => c.cmd);
  }

  /** Pages currently listening to an event (each live listen counts). */
  listening(event: string): number {
    let n = 0;
    for (const c of this.calls) {
      if (c.args["event"] !== event) continue;
      if (c.cmd === "plugin:event|listen") n++;
      if (c.cmd === "plugin:event|unlisten") n--;
    }
    return n;
  }

  /** Sends an event to every page, as the shell does. */
  emit(event: string, payload: unknown): void {
    const wire = JSON.parse(JSON.stringify({ kind: "event", event, payload: payload ?? null }));
    for (const page of this.pages) page.deliver(wire);
  }

  /** Opens a page of the given window: runs the shell's bridge script against a channel to here. */
  connect(label: string): MockPage {
    const pageWindow: Record<string, unknown> = {
      addEventListener() {},
      webkit: { messageHandlers: { tallyfox: { postMessage: (text: string) => this.receive(label, text) } } },
    };
    const pageDocument = { addEventListener() {} };
    const script = bridgeScript.replace("__TALLYFOX_LABEL__", JSON.stringify(label));
    new Function("window", "document", script)(pageWindow, pageDocument);
    const bridge = pageWindow["__tallyfoxBridge"] as NativeBridge;
    const deliver = pageWindow["__tallyfoxDeliver"] as (message: unknown) => void;
    this.pages.push({ label, deliver });
    return { label, bridge, native: nativeOf(bridge) };
  }

  private receive(label: string, text: string): void {
    const message = JSON.parse(text) as { id: number; cmd: string; args: Record<string, unknown> };
    const view = typeof document === "undefined" ? null : document.querySelector("[data-view]");
    const call: Call = { label, cmd: message.cmd, args: message.args ?? {}, viewAtCall: view?.getAttribute("data-view") ?? null };
    this.calls.push(call);
    const page = this.pages.find((p) => p.label === label);
    const answer = (ok: boolean, value: unknown) => {
      const wire = JSON.parse(JSON.stringify({ kind: "reply", id: message.id, ok, value: value ?? null }));
      // Replies arrive later than the call, never inside it.
      queueMicrotask(() => page?.deliver(wire));
    };
    const run = (): Promise<unknown> => {
      const handler = this.handlers.get(call.cmd);
      if (!handler) return Promise.reject(`Command ${call.cmd} not found`);
      try {
        return Promise.resolve(handler(call.args, call));
      } catch (error) {
        return Promise.reject(error);
      }
    };
    const settle = (p: Promise<unknown>) =>
      p.then(
        (value) => answer(true, value),
        (error) => answer(false, typeof error === "string" ? error : String(error)),
      );
    if (this.holding.has(call.cmd)) {
      const queue = this.held.get(call.cmd) ?? [];
      this.held.set(call.cmd, queue);
      queue.push({
        resolve: (value) => settle(value === undefined ? run() : Promise.resolve(value)),
        reject: (error) => settle(Promise.reject(error)),
      });
      return;
    }
    settle(run());
  }
}

/** A mock native half with one page, whose bridge is installed as the shell's would be. */
export function installMockNative(options: { label?: string; handlers?: Record<string, Handler> } = {}): {
  mock: MockNative;
  page: MockPage;
} {
  const mock = new MockNative(options.handlers);
  const page = mock.connect(options.label ?? "popover");
  Object.defineProperty(window, "__tallyfoxBridge", { value: page.bridge, enumerable: false, configurable: true });
  return { mock, page };
}

/** Lets queued replies and the promise chains behind them run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

/** Takes the page's bridge away again, as between tests. */
export function removeMockNative(): void {
  delete window.__tallyfoxBridge;
}
