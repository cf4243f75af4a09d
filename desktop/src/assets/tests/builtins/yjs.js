/* yjs facade for tests */ export default 1;
