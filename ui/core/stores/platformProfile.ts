// The operator's public profile: service name and contacts, shown before sign-in.
import { computed, reactive, ref } from 'vue'
import { apiClient, type ApiRequestOptions } from '../api/client'
import { postEncrypted } from '../api/jwe'
import { PRODUCT_NAME } from '../config'

export interface PlatformProfile {
  name: string
  phone: string
  wechat: string
  email: string
  hours: string
  icp: string
  registrationOpen: boolean
}

export interface RegisterBody {
  companyName: string
  contactName: string
  phone: string
  username: string
  password: string
}

export function defaultPlatformProfile(): PlatformProfile {
  return { name: PRODUCT_NAME, phone: '', wechat: '', email: '', hours: '', icp: '', registrationOpen: false }
}

/** Reads an answer into a full profile; fields of the wrong type keep their defaults. */
export function normalizePlatformProfile(raw: unknown): PlatformProfile {
  const base = defaultPlatformProfile()
  const src = typeof raw === 'object' && raw !== null ? (raw as Record<string, unknown>) : {}
  for (const key of ['name', 'phone', 'wechat', 'email', 'hours', 'icp'] as const) {
    if (typeof src[key] === 'string') base[key] = src[key] as string
  }
  if (typeof src.registrationOpen === 'boolean') base.registrationOpen = src.registrationOpen
  if (!base.name) base.name = PRODUCT_NAME
  return base
}

export function getPublicPlatformProfileApi(): Promise<unknown> {
  return apiClient.get('/public/platform-profile', { ignoreToast: true, suppressAuthExpired: true })
}

export function getPlatformProfileApi(options?: ApiRequestOptions): Promise<PlatformProfile> {
  return apiClient.get('/saas/platform-profile', options)
}

export function updatePlatformProfileApi(profile: PlatformProfile, options?: ApiRequestOptions): Promise<PlatformProfile> {
  return apiClient.put('/saas/platform-profile', profile, options)
}

export function registerTenantApi(body: RegisterBody, options?: ApiRequestOptions): Promise<unknown> {
  return postEncrypted(
    '/public/register',
    {
      companyName: body.companyName,
      contactName: body.contactName,
      phone: body.phone,
      username: body.username,
      password: body.password,
    },
    options,
  )
}

function createProfileStore() {
  const profile = reactive<PlatformProfile>(defaultPlatformProfile())
  const loaded = ref(false)
  let pending: Promise<void> | null = null

  const contacts = computed(() =>
    [
      { label: '电话', value: profile.phone },
      { label: '微信', value: profile.wechat },
      { label: '邮箱', value: profile.email },
      { label: '服务时间', value: profile.hours },
    ].filter((c) => c.value !== ''),
  )

  const apply = (next: PlatformProfile) => {
    Object.assign(profile, normalizePlatformProfile({ ...next }))
    loaded.value = true
  }

  const load = (force = false): Promise<void> => {
    if (pending && !force) return pending
    const request: Promise<void> = getPublicPlatformProfileApi().then(
      (answer) => {
        Object.assign(profile, normalizePlatformProfile(answer))
        loaded.value = true
      },
      () => {
        if (pending === request) pending = null
      },
    )
    pending = request
    return request
  }

  return { profile, contacts, loaded, load, apply }
}

let store: ReturnType<typeof createProfileStore> | null = null

export function usePlatformProfile() {
  if (!store) store = createProfileStore()
  return store
}

/** Drops the shared store (tests). */
export function disposePlatformProfile() {
  store = null
}
