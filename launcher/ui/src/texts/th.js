// Thai texts. Keys and their order match en.js exactly; Thai has no plural forms.
import { formatSize } from '../shell/format.js';
import { known, nameOf } from './names.js';
import { removeSub } from './en.js';

const words = new Intl.NumberFormat('th-TH', { useGrouping: true, maximumFractionDigits: 0 });

const platforms = {
  windows: 'วินโดวส์',
  mac: 'แมค',
  linux: 'ลินุกซ์',
  playstation: 'เพลย์สเตชัน',
  xbox: 'เอกซ์บ็อกซ์',
  switch: 'สวิตช์',
  mobile: 'มือถือ',
  vr: 'วีอาร์',
  web: 'เว็บ',
};

const regions = {
  north_america: 'อเมริกาเหนือ',
  south_america: 'อเมริกาใต้',
  europe: 'ยุโรป',
  middle_east_africa: 'ตะวันออกกลางและแอฟริกา',
  asia_pacific: 'เอเชียแปซิฟิก',
  worldwide: 'ทั่วโลก',
};


export const th = {
  app_title: 'ตัวเปิดเกม Kavro',
  titlebar_app: 'ตัวเปิดเกม',
  window_minimize: 'ย่อหน้าต่าง',
  window_maximize: 'ขยายหน้าต่าง',
  window_close: 'ปิด',
  add_game_prompt: 'เปิดลิงก์ หรือพิมพ์โค้ดของคุณ',
  add_game_sub: 'สตูดิโอส่งโค้ดมาให้คุณแล้ว เกมของคุณจะแสดงที่นี่ พร้อมให้เล่น',
  add_game_fine: 'จะไม่มีการบันทึกใดๆ จนกว่าคุณจะยอมรับในเกม',
  add_game_placeholder: 'เปิดลิงก์ หรือพิมพ์โค้ดของคุณ',
  add_game_placeholder_first: 'KAVRO-XXXX-XXXX-XXXX-XXXX',
  add_game_button: 'เพิ่มเกม',
  add_game_working: 'กำลังตรวจสอบโค้ดของคุณ…',
  games_list_title: 'เกมของคุณ',
  play_button: 'เล่น',
  play_starting: 'กำลังเปิด…',
  more_button: 'เพิ่มเติม',
  state_installed: 'ติดตั้งแล้ว',
  up_to_date: 'เป็นเวอร์ชันล่าสุดแล้ว',
  badge_stopped: 'หยุดแล้ว',
  installing: 'กำลังติดตั้ง…',
  install_progress: (count, size) => `ดาวน์โหลดแล้ว ${count} ชิ้น (${formatSize(size)})`,
  installing_changed: (size) => `กำลังติดตั้ง · เปลี่ยนแปลง ${formatSize(size)}`,
  installing_finishing: 'กำลังทำขั้นตอนสุดท้าย…',
  cancel_button: 'ยกเลิก',
  cancelling: 'กำลังหยุด…',
  resume_button: 'ดาวน์โหลดต่อ',
  problem_cancelled_title: 'หยุดการดาวน์โหลดแล้ว',
  problem_cancelled_body: (percent, installed) =>
    'คุณหยุดไว้' +
    (known(percent) ? `ที่ ${percent}%` : '') +
    ' ส่วนที่ดาวน์โหลดมาแล้วจะยังอยู่ กด "ดาวน์โหลดต่อ" เพื่อทำต่อจากจุดเดิม' +
    (installed ? ' เวอร์ชันเดิมของคุณยังเล่นได้' : ''),
  nda_title: 'ก่อนที่คุณจะดาวน์โหลด',
  nda_intro: 'สตูดิโอขอให้คุณยอมรับข้อตกลงนี้ก่อนที่บิลด์จะดาวน์โหลด:',
  nda_decline: 'ไม่ยอมรับ',
  nda_accept: 'ยอมรับและดาวน์โหลด',
  notice_title: 'ประกาศความเป็นส่วนตัวจากสตูดิโอ',
  notice_intro:
    'นี่คือวิธีที่สตูดิโอดูแลข้อมูลของคุณ เราแสดงให้คุณอ่านก่อนดาวน์โหลดเท่านั้น คุณไม่ต้องยอมรับ',
  notice_intro_then_nda:
    'นี่คือวิธีที่สตูดิโอดูแลข้อมูลของคุณ เราแสดงให้คุณอ่านเท่านั้น คุณไม่ต้องยอมรับ ถัดไปคือข้อตกลงรักษาความลับ (NDA) ของสตูดิโอ',
  notice_cancel: 'ยกเลิก',
  notice_continue: 'ดำเนินการต่อและดาวน์โหลด',
  notice_next: 'ถัดไป: NDA',
  nda_meta: (version, count) => `เวอร์ชัน ${version} · ${words.format(count)} คำ`,
  nda_menu_item: 'ข้อตกลงที่คุณยอมรับ…',
  nda_copy_title: 'ข้อตกลงที่คุณยอมรับ',
  nda_copy_meta: (version, time, count) =>
    `เวอร์ชัน ${version} · ยอมรับเมื่อ ${time} · ${words.format(count)} คำ`,
  nda_copy_note: 'เก็บไว้ในเครื่องนี้ ตรงตามตัวอักษรที่คุณยอมรับ',
  nda_copy_copy: 'คัดลอกข้อความ',
  nda_copy_save: 'บันทึกเป็นไฟล์',
  nda_copy_missing_title: 'ไม่มีสำเนาในเครื่องนี้',
  nda_copy_missing_body:
    'เกมนี้ถูกเพิ่มก่อนที่ตัวเปิดเกมจะเก็บสำเนาข้อตกลง จึงไม่มีข้อความให้แสดง หากต้องการข้อความ โปรดขอจากสตูดิโอ',
  nda_file_header: (name, version, time, sha256) =>
    [
      `${name} · ข้อตกลงที่คุณยอมรับ`,
      `เวอร์ชัน: ${version}`,
      `ยอมรับเมื่อ: ${time} (UTC)`,
      `SHA-256 ของข้อความด้านล่าง: ${sha256}`,
    ].join('\n'),
  notice_menu_item: 'ประกาศความเป็นส่วนตัว…',
  notice_copy_title: 'ประกาศความเป็นส่วนตัวที่คุณได้อ่าน',
  notice_copy_meta: (version, time, count) =>
    `เวอร์ชัน ${version} · แสดงเมื่อ ${time} · ${words.format(count)} คำ`,
  notice_copy_note:
    'เก็บไว้ในเครื่องนี้ ตรงตามตัวอักษรที่แสดงให้คุณ คุณเพียงได้รับแจ้ง ไม่ได้ถูกขอให้ยอมรับ',
  notice_copy_missing_title: 'ไม่มีสำเนาในเครื่องนี้',
  notice_copy_missing_body:
    'เกมนี้ถูกเพิ่มก่อนที่ตัวเปิดเกมจะเก็บสำเนาประกาศความเป็นส่วนตัว หรือตอนนั้นสตูดิโอยังไม่มีประกาศ จึงไม่มีข้อความให้แสดง หากต้องการ โปรดขอประกาศความเป็นส่วนตัวจากสตูดิโอ',
  notice_file_header: (name, version, time, sha256) =>
    [
      `${name} · ประกาศความเป็นส่วนตัวที่แสดงให้คุณ`,
      `เวอร์ชัน: ${version}`,
      `แสดงเมื่อ: ${time} (UTC)`,
      `SHA-256 ของข้อความด้านล่าง: ${sha256}`,
    ].join('\n'),
  notice_recheck_failed:
    'สตูดิโอเปลี่ยนประกาศความเป็นส่วนตัว และตัวเปิดเกมอ่านฉบับใหม่ไม่ได้ ลองอีกครั้ง',
  close_button: 'ปิด',
  remove_button: 'นำออก',
  remove_menu_item: 'นำออก…',
  remove_title: (name) => `นำ ${name} ออกหรือไม่?`,
  remove_sub: (subLine, size, drive) => removeSub(subLine, size, drive, ' บน '),
  remove_body:
    'เกมจะหายไปจากรายการของคุณ ไฟล์ที่ดาวน์โหลดไว้แล้วจะไม่ถูกลบ เว้นแต่คุณติ๊กช่องด้านล่าง',
  remove_files_label: (size) => `ลบไฟล์เกมด้วย · ${formatSize(size)}`,
  remove_note:
    'การบันทึกของคุณจะไม่ถูกแตะต้อง ส่วนที่ส่งไปแล้วอยู่กับสตูดิโอ หากต้องการให้ลบ โปรดแจ้งสตูดิโอ',
  remove_keep: 'เก็บไว้',
  error_prefix: 'เกิดข้อผิดพลาด: ',
  code_invalid_input:
    'ดูเหมือนไม่ใช่ลิงก์หรือโค้ด วางลิงก์ที่สตูดิโอส่งมา หรือพิมพ์โค้ด (KAVRO-XXXX-XXXX-XXXX-XXXX)',
  code_invalid: 'โค้ดนี้ไม่ถูกต้อง ตรวจสอบกับข้อความจากสตูดิโออีกครั้งแล้วลองใหม่',
  code_dead:
    'โค้ดนี้ใช้ไม่ได้แล้ว: อาจถูกใช้ไปแล้ว หรือการทดสอบสิ้นสุดแล้ว ขอโค้ดใหม่จากสตูดิโอ',
  code_wrong_campaign: 'โค้ดนี้ใช้กับการทดสอบอื่น ตรวจสอบว่าเป็นโค้ดที่สตูดิโอส่งให้คุณสำหรับเกมนี้',
  code_full: 'การทดสอบนี้เต็มแล้ว ลองถามสตูดิโอว่ายังมีที่ว่างหรือไม่',
  code_session_taken: 'เกิดข้อผิดพลาดที่ฝั่งเรา ลองใหม่อีกครั้ง',
  code_offline: 'เชื่อมต่อ Kavro ไม่ได้ ตรวจสอบอินเทอร์เน็ตแล้วลองใหม่',
  code_rate_limited: (seconds) =>
    known(seconds)
      ? `ลองหลายครั้งเกินไป ลองใหม่ได้ในอีก ${seconds} วินาที`
      : 'ลองหลายครั้งเกินไป รอสักครู่แล้วลองใหม่',
  problem_disk_full_title: (drive) => (known(drive) ? `พื้นที่บน ${drive} ไม่พอ` : 'พื้นที่ดิสก์ไม่พอ'),
  problem_disk_full_body:
    'การดาวน์โหลดหยุดลงเพราะไดรฟ์เต็ม เพิ่มพื้นที่ว่างแล้วลองใหม่ ส่วนที่ดาวน์โหลดมาแล้วจะยังอยู่',
  problem_verify_title: 'ตรวจสอบบิลด์นี้ไม่ผ่าน',
  problem_verify_body: (installed) =>
    'ไฟล์ที่ดาวน์โหลดไม่ตรงกับที่สตูดิโอลงนามไว้ จึงไม่ได้ติดตั้งอะไร' +
    (installed ? ' เวอร์ชันเดิมของคุณยังเล่นได้' : ''),
  problem_unreachable_title: 'ไม่มีการเชื่อมต่อ',
  problem_unreachable_body:
    'การดาวน์โหลดหยุดลงเมื่อการเชื่อมต่อขาด ส่วนที่มาถึงแล้วจะยังอยู่ ลองใหม่เมื่อกลับมาออนไลน์',
  problem_stopped_title: 'การทดสอบนี้ไม่ได้เปิดอยู่',
  problem_stopped_body:
    'จะไม่มีการบันทึกหรืออัปโหลดเพิ่ม สิ่งที่คุณส่งไปแล้วยังอยู่กับสตูดิโอ หากต้องการให้ลบ โปรดแจ้งสตูดิโอ',
  problem_other_title: 'ติดตั้งเกมนี้ไม่สำเร็จ',
  problem_play_title: 'เปิดเกมนี้ไม่ได้',
  problem_not_installed_title: 'ยังไม่ได้ดาวน์โหลด',
  problem_not_installed_body:
    'เกมนี้ดาวน์โหลดไม่เสร็จ เปิดลิงก์หรือใส่โค้ดใหม่จากสตูดิโอเพื่อดาวน์โหลดอีกครั้ง',
  try_again: 'ลองอีกครั้ง',
  copy_details: 'คัดลอกรายละเอียด',
  copied: 'คัดลอกแล้ว',
  offline_text:
    'คุณออฟไลน์อยู่ เกมที่ติดตั้งแล้วยังเล่นและบันทึกได้ การดาวน์โหลดและอัปโหลดจะรอจนกว่าคุณจะกลับมาออนไลน์',
  offline_retry: 'ลองอีกครั้งตอนนี้',
  update_available: (version) =>
    `Kavro Launcher ${version} พร้อมแล้ว รีสตาร์ทไม่กี่วินาที ไฟล์เกมยังอยู่ครบ`,
  update_install_button: 'ติดตั้งและรีสตาร์ท',
  update_installing: 'กำลังติดตั้งอัปเดต…',
  tester_profile_link: 'บอกข้อมูลเกี่ยวกับคุณให้สตูดิโอทราบ (ไม่บังคับ)',
  tester_profile_title: 'เกี่ยวกับคุณ (ไม่บังคับ)',
  tester_profile_sub: 'สตูดิโอจะเห็นข้อมูลนี้ข้างเซสชันของคุณ เพื่อรู้ว่าใครเล่น ข้ามข้อไหนก็ได้',
  tester_profile_intro:
    'ปิดไว้เป็นค่าเริ่มต้น หากคุณกรอกข้อมูลใดๆ สตูดิโอที่จัดการทดสอบแต่ละครั้งจะเห็นข้อมูลนี้ — ไม่มีใครอื่นเห็น และไม่มีอะไรในนี้ที่ระบุตัวตนของคุณได้',
  tester_profile_age_label: 'ช่วงอายุ',
  tester_profile_age_min_placeholder: 'ตั้งแต่',
  tester_profile_age_max_placeholder: 'ถึง',
  tester_profile_age_to: 'ถึง',
  tester_profile_platforms_label: 'แพลตฟอร์มที่คุณเล่น',
  tester_profile_genres_label: 'แนวเกมที่คุณเล่น',
  tester_profile_genres_placeholder: 'roguelike deckbuilder, co-op',
  tester_profile_genres_hint: 'คั่นด้วยจุลภาค',
  tester_profile_regions_label: 'ภูมิภาคของคุณ',
  tester_profile_region_none: 'ไม่ระบุ',
  tester_profile_save_button: 'บันทึก',
  tester_profile_saved_notice: 'บันทึกแล้ว',
  tester_profile_age_refused: 'อายุต้องเป็นจำนวนเต็มตั้งแต่ 0 ถึง 99 หากไม่ต้องการระบุ ให้เว้นช่องว่างไว้',
  tester_profile_clear_button: 'ลืมข้อมูลที่ฉันกรอกไว้',
  tester_profile_clear_title: 'ลืมข้อมูลที่คุณกรอกไว้หรือไม่?',
  tester_profile_clear_confirm:
    'ลืมทุกอย่างที่คุณกรอกไว้ที่นี่หรือไม่? การนี้จะไม่ลบเซสชันที่คุณบันทึกไว้แล้ว',
  tester_profile_clear_go: 'ลืม',
  tester_profile_close_button: 'ปิด',
  tester_profile_platform: (key) => nameOf(platforms, key),
  tester_profile_region: (key) => nameOf(regions, key),
};
