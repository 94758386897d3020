// A fake desktop backend that records every call and lets a test answer each one when it likes,
// and a manual clock whose timers run only when the test advances it.
export class ManualClock {
  constructor(startMs = 1_700_000_000_000) {
    this.nowMs = startMs;
    this.timers = [];
    this.nextId = 1;
  }

  now = () => this.nowMs;

  setTimer = (fn, ms) => {
    const id = this.nextId++;
    this.timers.push({ id, at: this.nowMs + ms, fn });
    return id;
  };

  clearTimer = (id) => {
    this.timers = this.timers.filter((t) => t.id !== id);
  };

  async advance(ms) {
    const end = this.nowMs + ms;
    for (;;) {
      await settle();
      this.timers.sort((a, b) => a.at - b.at || a.id - b.id);
      const due = this.timers[0];
      if (!due || due.at > end) break;
      this.timers.shift();
      this.nowMs = due.at;
      due.fn();
    }
    this.nowMs = end;
    await settle();
  }
}

export async function settle() {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
}

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

const commands = {
  loadSnapshot: 'load_snapshot', syncNow: 'sync_now', syncPause: 'sync_pause', syncResume: 'sync_resume',
  setSkillAgent: 'set_skill_agent', setSkillActive: 'set_skill_active', signInStart: 'sign_in_start',
  signInCancel: 'sign_in_cancel', setLaunchAtSignin: 'set_launch_at_signin',
  openSkillsFolder: 'open_skills_folder', openExternalUrl: 'open_external_url',
  resizePopover: 'resize_popover', installUpdate: 'install_update', quitApp: 'quit_app',
};

// Each call is kept with its arguments and a pending answer: `answer(command, value)` resolves
// the oldest unanswered call of that command, `fail(command, text)` rejects it.
export class FakeBackend {
  constructor({ autoAnswer = {} } = {}) {
    this.isPreview = false;
    this.calls = [];
    this.handlers = {};
    this.autoAnswer = autoAnswer;
    for (const [fn, command] of Object.entries(commands)) {
      this[fn] = (arg) => {
        const call = { command, arg, ...deferred(), answered: false };
        this.calls.push(call);
        if (command in this.autoAnswer) {
          call.answered = true;
          call.resolve(this.autoAnswer[command]);
        }
        return call.promise;
      };
    }
    for (const name of ['onUpdated', 'onPopoverOpened', 'onUpdateAvailable', 'onSignInFinished']) {
      this[name] = (handler) => {
        this.handlers[name] = handler;
        return Promise.resolve(() => { delete this.handlers[name]; });
      };
    }
  }

  callsOf(command) {
    return this.calls.filter((c) => c.command === command);
  }

  pending(command) {
    const call = this.calls.find((c) => c.command === command && !c.answered);
    if (!call) throw new Error(`no unanswered ${command}`);
    call.answered = true;
    return call;
  }

  async answer(command, value = null) {
    this.pending(command).resolve(value);
    await settle();
  }

  async fail(command, text) {
    this.pending(command).reject(text);
    await settle();
  }

  async emit(name, payload) {
    this.handlers[name]?.(payload);
    await settle();
  }
}
