// Lets node's test runner import the page's TypeScript modules directly: each .ts file is
// turned into plain JavaScript with the same transformer the page's build uses, and an
// import without an extension finds its .ts file as it does in the build.
import { register } from 'node:module'

register('./typescript_hooks.mjs', import.meta.url)
