// What the start-up provides to every component, under keys that carry their type.
import type { InjectionKey } from 'vue'
import type { Backend } from './backend'
import type { AppInfo, AppResource } from './branding_lookup'

export const APP_INFO: InjectionKey<AppInfo> = Symbol('appInfo')
export const APP_RESOURCE: InjectionKey<AppResource> = Symbol('appResource')
/** The theme's name, which is also the folder of its pictures. */
export const THEME: InjectionKey<string> = Symbol('theme')
/** The window shell's commands, events and window operations. */
export const BACKEND: InjectionKey<Backend> = Symbol('backend')
