// The colour theme of the build: one of four stylesheets, each defining the page's eleven
// colour properties.
import blue from './themes/blue.css?inline'
import green from './themes/green.css?inline'
import orange from './themes/orange.css?inline'
import cyan from './themes/cyan.css?inline'

const STYLESHEETS: Record<string, string> = { blue, green, orange, cyan }
export const THEMES = Object.keys(STYLESHEETS)
export const DEFAULT_THEME = 'blue'

/**
 * The theme: "theme" of the resource document, blue when absent or empty. A name that is not
 * one of the four is blue entirely, stylesheet and pictures, so a misspelt theme still shows
 * a whole page rather than blue colours with missing pictures.
 */
export function chooseTheme(resource: { theme?: unknown } | undefined): string {
  const named = resource?.theme
  return typeof named === 'string' && named in STYLESHEETS ? named : DEFAULT_THEME
}

export function themeStylesheet(theme: string): string {
  return STYLESHEETS[theme] ?? STYLESHEETS[DEFAULT_THEME]
}

/** Loads the theme's stylesheet into the document; exactly one is ever loaded. */
export function applyTheme(theme: string, document: Document): void {
  const style = document.createElement('style')
  style.dataset.theme = theme
  style.textContent = themeStylesheet(theme)
  document.head.appendChild(style)
}
