// The admin listener's JSON API (tools/reports/dashboard_api.cpp), from the page's own origin.
import type { FunnelDay } from './numbers'

export interface Range {
  from: string // UTC times, [from, to)
  to: string
  installerVersion: string
  productVersion: string
}

export interface FunnelPage {
  days: FunnelDay[]
  next_cursor: string | null
}

export interface VersionFailures {
  version: string
  reports: number
  earlier: number
  later: number
  rising: boolean
}

export interface InstallerRates {
  installer: string
  download: number
  install: number
  success: number
  error: number
}

export interface VersionOverview {
  installer_versions: VersionFailures[]
  product_versions: VersionFailures[]
  installers: InstallerRates[]
}

export interface GroupSummary {
  signature: string
  count: number
  first_seen: string
  last_seen: string
  trend: number[]
  installer_versions: string[]
  product_versions: string[]
  systems: string[]
  architectures: string[]
}

export interface GroupsPage {
  groups: GroupSummary[]
  next_cursor: string | null
}

export interface GroupReport {
  guid: string
  received_at: string
  installer_version: string
  product_version: string
  system: string
  architecture: string
  stage: string
}

export interface GroupPage {
  group: GroupSummary
  reports: GroupReport[]
  next_cursor: string | null
}

export interface ReportWithLog {
  guid: string
  received_at: string
  app_id: string
  app_detail_name: string
  installer_version: string
  product_version: string
  system: string
  architecture: string
  stage: string
  failure: string
  signature: string
  log: string
  log_problem: string
}

/** An API address with the range, the versions and any other values as its query. */
export function apiAddress(path: string, range: Range, extra: Record<string, string> = {}): string {
  const query = new URLSearchParams({ from: range.from, to: range.to })
  if (range.installerVersion) query.set('installer_version', range.installerVersion)
  if (range.productVersion) query.set('product_version', range.productVersion)
  for (const [name, value] of Object.entries(extra)) if (value) query.set(name, value)
  return `${path}?${query.toString()}`
}

/** The answer's JSON; an answer other than 200 throws with the service's own line. */
export async function getJson<T>(address: string, fetcher: typeof fetch = fetch): Promise<T> {
  const answer = await fetcher(address, { headers: { Accept: 'application/json' } })
  if (!answer.ok) {
    const text = (await answer.text()).trim()
    throw new Error(text || `HTTP status ${answer.status}`)
  }
  return (await answer.json()) as T
}

/** Every day of the funnel in the range, its pages followed to the end. */
export async function getFunnel(range: Range, fetcher: typeof fetch = fetch): Promise<FunnelDay[]> {
  const days: FunnelDay[] = []
  let cursor = ''
  for (let pages = 0; pages < 50; pages++) {
    const page = await getJson<FunnelPage>(apiAddress('/api/v1/funnel', range, { cursor, limit: '92' }), fetcher)
    days.push(...page.days)
    if (!page.next_cursor) break
    cursor = page.next_cursor
  }
  return days
}
