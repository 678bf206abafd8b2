// The built-in branding documents, from the build's branding folder.
import appInfoDocument from '@branding/app-info.json'
import appResourceDocument from '@branding/app-resource.json'
import { lookupBrandingValue } from './branding_lookup'

export { platform } from './branding_lookup'
export const appInfo: Record<string, any> = appInfoDocument
export const appResource: Record<string, any> = appResourceDocument

/** A branding value of this build: the top level of appInfo first, then its platform section. */
export function brandingValue(key: string): any {
  return lookupBrandingValue(appInfo, key)
}
