// The built-in branding documents (Part 6.2), from the build's branding folder.
import appInfoDocument from '@branding/app-info.json'
import appResourceDocument from '@branding/app-resource.json'

export type Trace = Partial<Record<'download' | 'install' | 'success' | 'error', string>>
export const appInfo: Record<string, any> = appInfoDocument
export const appResource: Record<string, any> = appResourceDocument
export const platform = 'mac'

/** A branding value: the top level of appInfo first, then its platform section. */
export function brandingValue(key: string): any {
  const top = appInfo[key]
  if (top !== undefined && top !== null && top !== '') return top
  return appInfo[platform]?.[key]
}

export const theme: string = appResource.theme || 'blue'
