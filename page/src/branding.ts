// The built-in branding documents, from the build's branding folder.
import appInfoDocument from '@branding/app-info.json'
import appResourceDocument from '@branding/app-resource.json'
import type { AppInfo, AppResource } from './branding_lookup'

export { platform } from './branding_lookup'
export const appInfo: AppInfo = appInfoDocument
export const appResource: AppResource = appResourceDocument
