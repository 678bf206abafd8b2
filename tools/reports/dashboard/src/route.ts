// The page's address after "#": the view and every filter, so that a link can be bookmarked
// and a reload shows the same thing. "#/failures?from=2026-12-01&to=2026-12-18&installer_version=1.1.3"
import { addDays, isDay } from './dates'

export type View = 'overview' | 'failures' | 'group'

export interface Route {
  view: View
  from: string // the viewer's days, both whole
  to: string
  installerVersion: string
  productVersion: string
  signature: string // the group shown (view "group")
  guid: string // the report whose log is shown
  search: string // the log's search text
}

const views: readonly View[] = ['overview', 'failures', 'group']
export const defaultDays = 30

/** The route of an address's hash; anything missing or unreadable takes its default. */
export function parseRoute(hash: string, today: string): Route {
  const text = hash.replace(/^#\/?/, '')
  const question = text.indexOf('?')
  const path = question < 0 ? text : text.slice(0, question)
  const query = new URLSearchParams(question < 0 ? '' : text.slice(question + 1))
  const view = (views as readonly string[]).includes(path) ? (path as View) : 'overview'
  let to = query.get('to') ?? ''
  let from = query.get('from') ?? ''
  if (!isDay(to)) to = today
  if (!isDay(from) || from > to) from = addDays(to, -(defaultDays - 1))
  const route: Route = {
    view,
    from,
    to,
    installerVersion: query.get('installer_version') ?? '',
    productVersion: query.get('product_version') ?? '',
    signature: query.get('signature') ?? '',
    guid: query.get('guid') ?? '',
    search: query.get('search') ?? '',
  }
  // A group needs its signature; without one the failures are the nearest view.
  if (route.view === 'group' && !route.signature) route.view = 'failures'
  return route
}

/** The hash of a route; empty values are left out, and the group's own values outside it. */
export function routeHash(route: Route): string {
  const query = new URLSearchParams()
  query.set('from', route.from)
  query.set('to', route.to)
  if (route.installerVersion) query.set('installer_version', route.installerVersion)
  if (route.productVersion) query.set('product_version', route.productVersion)
  if (route.view === 'group') {
    query.set('signature', route.signature)
    if (route.guid) query.set('guid', route.guid)
    if (route.search) query.set('search', route.search)
  }
  return `#/${route.view}?${query.toString()}`
}

/** The route with some values changed; leaving the group forgets its report and search. */
export function withChanges(route: Route, changes: Partial<Route>): Route {
  const next = { ...route, ...changes }
  if (next.view !== 'group') {
    next.signature = ''
    next.guid = ''
    next.search = ''
  }
  return next
}
