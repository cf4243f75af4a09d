// What a workspace view and the file actions use of the import.
export { useFileImport, type FileImport, type ImportRouteState, type UseFileImportOptions } from './useFileImport.tsx';
export { ImportDialog, type ImportState } from './ImportDialog.tsx';
export {
  IMPORT_CONCURRENCY,
  readDroppedFolder,
  uploadFailureText,
  uploadFileList,
  uploadIntoFolder,
  writeImportedFile,
  type ImportItem,
} from './import.ts';
