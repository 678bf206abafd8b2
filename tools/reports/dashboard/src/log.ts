// A report's log as the group view shows it: lines of text, the failure line and its causes
// marked, the lines holding the search text found. Nothing here makes markup: the view puts
// each piece into the page as text.

export type LineKind = 'failure' | 'cause' | 'plain'

export interface LogLine {
  number: number // from 1
  text: string
  kind: LineKind
  pieces: { text: string; found: boolean }[] // the line cut around the search text
}

const failureMarker = 'failed to install app: '
const causeMarker = /\]\[ERROR\] cause: /
const errorMarker = /\]\[ERROR\] /
const runStart = /\]\[INFO\] install /

/** The line numbers (from 0) of the last run's failure line and of its causes. */
export function failureLines(lines: readonly string[]): { failure: number; causes: number[] } {
  let failure = -1
  for (let index = lines.length - 1; index >= 0; index--) {
    if (lines[index].includes(failureMarker)) {
      failure = index
      break
    }
  }
  if (failure < 0) return { failure, causes: [] }
  const causes: number[] = []
  for (let index = failure + 1; index < lines.length && causeMarker.test(lines[index]); index++) causes.push(index)
  if (causes.length > 0) return { failure, causes }
  // Installers before the cause lines: the run's other error lines before the failure.
  let start = 0
  for (let index = failure - 1; index >= 0; index--) {
    if (runStart.test(lines[index])) {
      start = index
      break
    }
  }
  for (let index = start; index < failure; index++) if (errorMarker.test(lines[index])) causes.push(index)
  return { failure, causes }
}

/** The pieces of a line around each case-blind occurrence of the search text. */
export function cutAround(text: string, search: string): { text: string; found: boolean }[] {
  if (!search) return [{ text, found: false }]
  const pieces: { text: string; found: boolean }[] = []
  const lower = text.toLowerCase()
  const needle = search.toLowerCase()
  let at = 0
  for (let found = lower.indexOf(needle); found >= 0; found = lower.indexOf(needle, at)) {
    if (found > at) pieces.push({ text: text.slice(at, found), found: false })
    pieces.push({ text: text.slice(found, found + needle.length), found: true })
    at = found + needle.length
  }
  if (at < text.length || pieces.length === 0) pieces.push({ text: text.slice(at), found: false })
  return pieces
}

export function readLog(log: string, search: string): LogLine[] {
  const lines = log.replace(/\r\n/g, '\n').replace(/\n$/, '').split('\n')
  const { failure, causes } = failureLines(lines)
  const causeSet = new Set(causes)
  return lines.map((text, index) => ({
    number: index + 1,
    text,
    kind: index === failure ? 'failure' : causeSet.has(index) ? 'cause' : 'plain',
    pieces: cutAround(text, search),
  }))
}

/** The numbers of the lines holding the search text. */
export function foundLines(lines: readonly LogLine[]): number[] {
  return lines.filter((line) => line.pieces.some((piece) => piece.found)).map((line) => line.number)
}
