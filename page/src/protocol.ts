// What the page and the backend say to each other: every command with its arguments and its
// answer, every event with its payload, and for each a check of the value's shape at run
// time. The backend is another program: what it sends is outside input to the page, so a
// value is looked at before the page uses it, never merely cast to the type it should have.

/** The payload of "install_state_changed". */
export type StatePayload = {
  state: string
  role: string | null
  /** Percent; null when the backend has none (or none that is finite). */
  progress: number | null
  total_bytes: number | null
  /** Bytes that were on disk before this run (a resumed or reused download): in the progress, not in the speed. */
  resumed_bytes?: number
}
/** The payload of "install_finished". */
export type FinishPayload = { error: boolean; message: string | null }

/** The arguments of "install", taken from the branding. */
export type InstallRequest = { name: string; appId: string; feedUrl: string; business: string; product: string; brand: string }

/** No arguments. */
export type NoArguments = Record<string, never>

/** Every command: its string arguments and its answer. */
export interface Commands {
  log: { args: { message: string }; answer: null }
  /** Answers JSON text: {"env":{"traceURL":...}}. */
  init: { args: NoArguments; answer: string }
  post_state_to_tracer: { args: { url: string }; answer: null }
  write_extra_app_info: { args: { name: string; info: string }; answer: null }
  /** Answers null once the installation has ended; its outcome comes as "install_finished". */
  install: { args: InstallRequest; answer: null }
  quit_app: { args: NoArguments; answer: null }
}
export type CommandName = keyof Commands
export type CommandArguments<C extends CommandName> = Commands[C]['args']
export type CommandAnswer<C extends CommandName> = Commands[C]['answer']

export const CLOSE_REQUESTED_EVENT = 'loftwise://close-requested'

/** Every event and its payload. */
export interface Events {
  install_state_changed: StatePayload
  install_finished: FinishPayload
  /** The user asked to close the main window; the shell's own event. */
  [CLOSE_REQUESTED_EVENT]: null
}
export type EventName = keyof Events

type Guard<T> = (value: unknown) => value is T

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}
const isNull = (value: unknown): value is null => value === null
const isString = (value: unknown): value is string => typeof value === 'string'
const isNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value)
const isStringOrNull = (value: unknown): value is string | null => value === null || isString(value)
const isNumberOrNull = (value: unknown): value is number | null => value === null || isNumber(value)

function isStatePayload(value: unknown): value is StatePayload {
  return (
    isRecord(value) &&
    isString(value.state) &&
    isStringOrNull(value.role) &&
    isNumberOrNull(value.progress) &&
    isNumberOrNull(value.total_bytes) &&
    (value.resumed_bytes === undefined || isNumber(value.resumed_bytes))
  )
}

function isFinishPayload(value: unknown): value is FinishPayload {
  return isRecord(value) && typeof value.error === 'boolean' && isStringOrNull(value.message)
}

/** The check of each command's answer; its keys are the commands the page may call. */
export const answerGuards: { readonly [C in CommandName]: Guard<CommandAnswer<C>> } = {
  log: isNull,
  init: isString,
  post_state_to_tracer: isNull,
  write_extra_app_info: isNull,
  install: isNull,
  quit_app: isNull,
}

/** The check of each event's payload; its keys are the events the page may listen to. */
export const payloadGuards: { readonly [E in EventName]: Guard<Events[E]> } = {
  install_state_changed: isStatePayload,
  install_finished: isFinishPayload,
  [CLOSE_REQUESTED_EVENT]: isNull,
}

export function isCommandName(name: string): name is CommandName {
  return Object.hasOwn(answerGuards, name)
}

export function isEventName(name: string): name is EventName {
  return Object.hasOwn(payloadGuards, name)
}
