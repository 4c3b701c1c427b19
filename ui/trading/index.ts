// The trading area's shared pieces: schedule texts, listing authorisation decisions and failure lists.
export { scheduleTimeText, countdownText } from './schedule'
export {
  PENDING_REVIEW_TEXT,
  isPublishScanListing,
  listingAuthButtonText,
  listingNeedsAuth,
  canShowListingAuth,
  qrSecondsLeft,
  minutesSecondsText,
  isPublishWatchTimeout,
  isPendingReview,
  type ListingAuth,
  type ListingForAuth,
} from './listingAuth'
export { failureRequestText, newestFirst, type FailureRecord } from './failures'
export { default as FailureList } from './FailureList.vue'
export { default as FailureDetails } from './FailureDetails.vue'
// Sales: account actions, the sale dialog, settlement and the order panels.
export * from './api'
export * from './actionRules'
